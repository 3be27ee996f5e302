"""HTTP/1 serialization: H1Codec against h11 and against joining pre-encoded pieces, in one pyperf run.

- response head: 200, five fields, a content length and a Date line.
  H1Codec.serialize_response(200, headers, content_length=N) with the
  HeaderMap built once (and, as a second row, built per call from a list);
  h11: Connection.send(Response(...)) on a server connection that has read a
  request, the event built per call as h11 requires, the Date value given
  ready-made (h11 has no clock); join: b"".join of the head's lines, already
  encoded.
- request head: GET, six fields.  H1Codec.serialize_request("GET", target,
  headers); h11: Connection.send(Request(...)) on a fresh client connection;
  join as above.
- chunked data: H1Codec.serialize_data of a 16 KiB chunk under a chunked
  encoder against making one 16 KiB bytes object (bytes() of a bytearray).

h11 connections are prepared before the timer starts (one per message: a
connection sends one request or one response per cycle).

On a shared machine, run it in interleaved rounds so that every contender
sees the same spells of load:

    for i in $(seq 10); do
      .venv/bin/python bench/py/bench_h1_serialize.py --quiet --processes 2 \
          --append build/bench_h1_serialize.json
    done
    .venv/bin/python bench/py/bench_h1_serialize.py table build/bench_h1_serialize.json
"""

import time

from common import main_or_table

RESPONSE_FIELDS = [
    ("server", "vantric"),
    ("content-type", "application/json"),
    ("cache-control", "no-store"),
    ("x-request-id", "6f1c2a0e-52b4-4bde-9a51-0a4c3fe1b7d2"),
    ("vary", "accept-encoding"),
]
BODY_LENGTH = 1234
REQUEST_FIELDS = [
    ("host", "api.example.com"),
    ("user-agent", "vantric-bench/1.0"),
    ("accept", "application/json"),
    ("accept-encoding", "gzip, deflate, br"),
    ("authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.ZRrHA1JJJW8opsbCGfG_HACGpVUMN_a9IV7pAx_Zmeo"),
    ("x-request-id", "6f1c2a0e-52b4-4bde-9a51-0a4c3fe1b7d2"),
]
TARGET = "/v1/items?limit=50&cursor=abc"
CHUNK = 16 * 1024


def response_ours(loops):
    from vantric._vantric import H1Codec, HeaderMap

    codec = H1Codec()
    headers = HeaderMap(RESPONSE_FIELDS)
    serialize = codec.serialize_response
    t0 = time.perf_counter()
    for _ in range(loops):
        serialize(200, headers, content_length=BODY_LENGTH)
    return time.perf_counter() - t0


def response_ours_with_map(loops):
    from vantric._vantric import H1Codec, HeaderMap

    codec = H1Codec()
    serialize = codec.serialize_response
    t0 = time.perf_counter()
    for _ in range(loops):
        serialize(200, HeaderMap(RESPONSE_FIELDS), content_length=BODY_LENGTH)
    return time.perf_counter() - t0


def h11_server():
    import h11

    conn = h11.Connection(h11.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nhost: h\r\n\r\n")
    conn.next_event()
    conn.next_event()
    return conn


def response_h11(loops):
    import h11

    from vantric._vantric import http_date

    fields = RESPONSE_FIELDS + [("content-length", str(BODY_LENGTH)), ("date", http_date())]
    conns = [h11_server() for _ in range(loops)]
    Response = h11.Response
    t0 = time.perf_counter()
    for conn in conns:
        conn.send(Response(status_code=200, reason=b"OK", headers=fields))
    return time.perf_counter() - t0


def response_pieces():
    from vantric._vantric import http_date

    return (
        [b"HTTP/1.1 200 OK\r\n"]
        + [f"{n}: {v}\r\n".encode() for n, v in RESPONSE_FIELDS]
        + [b"content-length: %d\r\n" % BODY_LENGTH, b"date: " + http_date() + b"\r\n", b"\r\n"]
    )


def join_loop(pieces):
    def timed(loops):
        join = b"".join
        t0 = time.perf_counter()
        for _ in range(loops):
            join(pieces)
        return time.perf_counter() - t0

    return timed


def request_ours(loops):
    from vantric._vantric import H1Codec, HeaderMap

    codec = H1Codec()
    headers = HeaderMap(REQUEST_FIELDS)
    serialize = codec.serialize_request
    t0 = time.perf_counter()
    for _ in range(loops):
        serialize("GET", TARGET, headers)
    return time.perf_counter() - t0


def request_h11(loops):
    import h11

    conns = [h11.Connection(h11.CLIENT) for _ in range(loops)]
    Request = h11.Request
    t0 = time.perf_counter()
    for conn in conns:
        conn.send(Request(method="GET", target=TARGET, headers=REQUEST_FIELDS))
    return time.perf_counter() - t0


def request_pieces():
    return (
        [f"GET {TARGET} HTTP/1.1\r\n".encode()]
        + [f"{n}: {v}\r\n".encode() for n, v in REQUEST_FIELDS]
        + [b"\r\n"]
    )


def data_ours(loops):
    from vantric._vantric import H1Codec

    codec = H1Codec()
    codec.serialize_request("POST", "/upload", chunked=True)
    chunk = bytes(CHUNK)
    frame = codec.serialize_data
    t0 = time.perf_counter()
    for _ in range(loops):
        frame(chunk)
    return time.perf_counter() - t0


def data_copy(loops):
    source = bytearray(CHUNK)
    t0 = time.perf_counter()
    for _ in range(loops):
        bytes(source)
    return time.perf_counter() - t0


def check():
    """The contenders produce the same octets."""
    import h11

    from vantric._vantric import H1Codec, HeaderMap

    codec = H1Codec()
    ours = codec.serialize_response(200, HeaderMap(RESPONSE_FIELDS), content_length=BODY_LENGTH)
    date = ours[-33:-4]  # the clock may have moved on a second since any other read
    pieces = response_pieces()
    pieces[-2] = b"date: " + date + b"\r\n"
    assert ours == b"".join(pieces), (ours, pieces)
    fields = RESPONSE_FIELDS + [("content-length", str(BODY_LENGTH)), ("date", date)]
    assert h11_server().send(h11.Response(status_code=200, reason=b"OK", headers=fields)) == ours
    ours = codec.serialize_request("GET", TARGET, HeaderMap(REQUEST_FIELDS))
    assert ours == b"".join(request_pieces())
    assert (
        h11.Connection(h11.CLIENT).send(h11.Request(method="GET", target=TARGET, headers=REQUEST_FIELDS))
        == ours
    )
    codec.serialize_request("POST", "/", chunked=True)
    assert codec.serialize_data(bytes(CHUNK)) == b"4000\r\n" + bytes(CHUNK) + b"\r\n"


ROWS = [
    ("response head", "H1Codec.serialize_response", "h11", "join"),
    ("response head, HeaderMap built per call", "H1Codec.serialize_response + HeaderMap", "h11", "join"),
    ("request head", "H1Codec.serialize_request", "h11", "join"),
    ("16 KiB chunk", "H1Codec.serialize_data", None, "bytes of 16 KiB"),
]


def main():
    import pyperf

    runner = pyperf.Runner()
    check()
    runner.bench_time_func("response head: H1Codec.serialize_response", response_ours)
    runner.bench_time_func(
        "response head, HeaderMap built per call: H1Codec.serialize_response + HeaderMap",
        response_ours_with_map,
    )
    runner.bench_time_func("response head: h11", response_h11)
    runner.bench_time_func("response head: join", join_loop(response_pieces()))
    runner.bench_time_func("request head: H1Codec.serialize_request", request_ours)
    runner.bench_time_func("request head: h11", request_h11)
    runner.bench_time_func("request head: join", join_loop(request_pieces()))
    runner.bench_time_func("16 KiB chunk: H1Codec.serialize_data", data_ours)
    runner.bench_time_func("16 KiB chunk: bytes of 16 KiB", data_copy)


def table(path):
    """The results as a Markdown table of ns per call from each benchmark's
    best value (on a machine shared with other work the best is what load
    disturbs least), with the ratios of ours to each anchor (below 1: we take
    less time), and the same ratio of medians in the last column."""
    import pyperf

    suite = pyperf.BenchmarkSuite.load(path)
    best = {b.get_name(): min(b.get_values()) * 1e9 for b in suite.get_benchmarks()}
    median = {b.get_name(): b.median() * 1e9 for b in suite.get_benchmarks()}
    print(
        "| message | ours, ns | h11 Connection.send, ns | ours / h11 | anchor | anchor, ns | ours / anchor "
        "| ours / anchor, medians |"
    )
    print("|---|---:|---:|---:|---|---:|---:|---:|")
    for label, ours_name, h11_name, anchor in ROWS:
        ours = f"{label}: {ours_name}"
        shared = "response head" if label.startswith("response head") else label
        theirs = f"{shared}: {h11_name}" if h11_name else None
        anchor_name = f"{shared}: {anchor}"
        h11_cells = f"{best[theirs]:,.0f} | {best[ours] / best[theirs]:.4f}" if theirs else "– | –"
        print(
            f"| {label} ({ours_name}) | {best[ours]:,.0f} | {h11_cells} | {anchor} | {best[anchor_name]:,.0f} | "
            f"{best[ours] / best[anchor_name]:.2f} | {median[ours] / median[anchor_name]:.2f} |"
        )


if __name__ == "__main__":
    main_or_table(main, table)
