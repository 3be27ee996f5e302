"""ProxyMatcher.intercept against the standard library's NO_PROXY check, in one
pyperf run, with 20 NO_PROXY entries.

    .venv/bin/python bench/py/bench_proxy.py -o bench/py/proxy.json

urllib's proxy_bypass_environment only answers "bypass?" for a host already
split out of the URL (and compares addresses as text, without networks); the
"urllib: whole decision" rows add the URL split and the proxy lookup, which is
the work intercept() does.
"""

import urllib.parse
import urllib.request

import pyperf

from vantric._vantric import ProxyMatcher

NO_PROXY = ", ".join(
    [
        "localhost",
        "127.0.0.1",
        "::1",
        "10.0.0.0/8",
        "172.16.0.0/12",
        "192.168.0.0/16",
        "fd00::/8",
        ".corp.example",
        "intranet.example.org",
        ".svc.cluster.local",
        "metadata.google.internal",
        "169.254.169.254",
        ".internal",
        "build.example.net",
        "registry.example.net",
        ".lan",
        "git.example.com",
        "wiki.example.com",
        "jira.example.com",
        ".api.internal.example.com",
    ]
)
assert len(NO_PROXY.split(",")) == 20
PROXY = "http://user:secret@proxy.example:3128"
PROXIES = {"http": PROXY, "https": PROXY, "no": NO_PROXY}

BYPASSED = "https://v1.api.internal.example.com/items?id=7"
PROXIED = "https://www.python.org/downloads/"

matcher = ProxyMatcher.from_parts(all=PROXY, no=NO_PROXY)
assert matcher.intercept(BYPASSED) is None and matcher.intercept(PROXIED) is not None


def urllib_intercept(url):
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname
    if host is None or urllib.request.proxy_bypass_environment(host, PROXIES):
        return None
    return PROXIES.get(parts.scheme)


assert urllib_intercept(BYPASSED) is None and urllib_intercept(PROXIED) == PROXY

SETUP = (
    "from __main__ import matcher, urllib_intercept, PROXIES, BYPASSED, PROXIED\n"
    "from urllib.request import proxy_bypass_environment\n"
    "from urllib.parse import urlsplit\n"
)
CASES = {
    "bypassed": ("BYPASSED", "v1.api.internal.example.com"),
    "proxied": ("PROXIED", "www.python.org"),
}


def main():
    runner = pyperf.Runner()
    for name, (url, host) in CASES.items():
        runner.timeit(f"intercept: {name}", f"matcher.intercept({url})", setup=SETUP)
        runner.timeit(
            f"urllib proxy_bypass_environment: {name}",
            f"proxy_bypass_environment({host!r}, PROXIES)",
            setup=SETUP,
        )
        runner.timeit(f"urllib whole decision: {name}", f"urllib_intercept({url})", setup=SETUP)


if __name__ == "__main__":
    main()
