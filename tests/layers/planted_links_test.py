#!/usr/bin/env python3
"""Plants one call into a layer it may not use at a time, in a throw-away copy
of the tree, and checks that the build fails to link it.

Each plant declares the function it calls by hand, so no #include shows it.
The server itself still links (a static library's undefined symbols resolve
against any library later on the line, and every layer is there); the planted
layer's <layer>_link_check, made of that layer's objects and only the layers it
declares below it, must fail with an undefined reference to the function.

Usage: planted_links_test.py --source DIR --cxx COMPILER [--build-dir DIR] [--cmake CMAKE] [--generator G]
                             [--jobs N]
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_copy import configured_copy, parse_args, planted, run  # noqa: E402

# (file, the layer whose link check must fail, code appended to the file,
# the name the linker reports).
CASES = [
    # The wire layer uses no socket.
    ("http/wire/query.cpp", "cas_wire",
     "namespace http { void DrainAndClose(int fd); }\n"
     "void casPlanted() { http::DrainAndClose(-1); }\n",
     "http::DrainAndClose(int)"),
    # The machine reads no clock.
    ("http/machine/request_ctx.cpp", "cas_machine",
     "namespace http { void CopyCurrentDate(char* out); }\n"
     "void casPlanted(char* out) { http::CopyCurrentDate(out); }\n",
     "http::CopyCurrentDate(char*)"),
    # The OS layer returns errors as values and writes no log line.
    ("http/os/listener.cpp", "cas_os",
     "namespace support { void LogServerLine(std::string_view text, int fd); }\n"
     "void casPlanted() { support::LogServerLine(\"x\", 2); }\n",
     "support::LogServerLine("),
    # The pure helpers write no console line.
    ("support/argv_mask.cpp", "cas_support",
     "namespace support { void WriteWhole(int fd, std::string_view text); }\n"
     "void casPlanted() { support::WriteWhole(1, \"x\"); }\n",
     "support::WriteWhole(int,"),
    # The console knows nothing of HTTP.
    ("console/console.cpp", "cas_console",
     "namespace http { void FormatHttpDate(time_t t, char* out); }\n"
     "void casPlanted(char* out) { http::FormatHttpDate(0, out); }\n",
     "http::FormatHttpDate("),
    # The server knows nothing of the application.
    ("http/driver/server.cpp", "cas_driver",
     "bool BasicAuth(http::RequestCtx& ctx, std::string_view user, std::string_view pass, int consoleFd);\n"
     "void casPlanted(http::RequestCtx& ctx) { (void)BasicAuth(ctx, \"u\", \"p\", 1); }\n",
     "BasicAuth(http::RequestCtx&"),
]


def main():
    args = parse_args()

    with tempfile.TemporaryDirectory() as work:
        tree, build, rc, out = configured_copy(args, work, ["-DCAS_BUILD_TESTS=OFF"])
        if rc != 0:
            print(out)
            print("the copy does not configure")
            return 1

        def build_target(target):
            return run([args.cmake, "--build", build, "--target", target, "-j", args.jobs])

        rc, out = run([args.cmake, "--build", build, "-j", args.jobs])
        if rc != 0:
            print(out[-4000:])
            print("the unchanged copy does not build")
            return 1

        failures = 0
        for rel, layer, code, symbol in CASES:
            with planted(os.path.join(tree, rel), code):
                what = f"{rel} calling {symbol.split('(')[0]}"
                rc, out = build_target("callback-api-server")
                if rc != 0:
                    print(out[-4000:])
                    print(f"{what}: the server itself does not build, so the plant proves nothing")
                    failures += 1
                else:
                    rc, out = build_target(layer + "_link_check")
                    if rc == 0:
                        print(f"{what}: {layer}_link_check links; the upward call went through")
                        failures += 1
                    elif "undefined reference" not in out or symbol not in out:
                        print(out[-4000:])
                        print(f"{what}: {layer}_link_check fails, but not on an undefined reference to {symbol}")
                        failures += 1
                    else:
                        line = next(l for l in out.splitlines() if "undefined reference" in l and symbol in l)
                        print(f"caught: {what}: the server links, {layer}_link_check fails: {line.strip()}")

    print(f"{failures} failure(s)" if failures else f"all {len(CASES)} upward calls fail to link")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
