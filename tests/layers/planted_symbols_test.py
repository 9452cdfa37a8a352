#!/usr/bin/env python3
"""Plants one call that a layer may not make at a time, in a throw-away copy
of the tree, and checks that check_symbols.py refuses it by name.

None of the plants includes anything: the standard headers the files already
include declare fopen, getenv and clock_gettime, and a weak declaration
written by hand names a function of a layer above. All of them compile and
link (a weak reference that nothing defines resolves to null), so neither the
include check nor the link check sees them. One configured copy serves every
plant: only the layers' libraries are built, the unchanged copy must pass, and
each plant must fail on its own symbol and nothing else.

Usage: planted_symbols_test.py --source DIR --cxx COMPILER [--build-dir DIR] [--cmake CMAKE] [--generator G]
                               [--jobs N]
"""

import glob
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_symbols  # noqa: E402
from tree_copy import configured_copy, parse_args, planted, run  # noqa: E402

# (file, the layer the check must refuse, code appended to the file, the
# start of the symbol it must name).
CASES = [
    # The wire layer opens no file and reads no environment: <string> declares both.
    ("http/wire/query.cpp", "cas_wire",
     "void* casPlanted() { return std::fopen(\"/dev/null\", \"r\"); }\n", "fopen"),
    ("http/wire/response.cpp", "cas_wire",
     "const char* casPlanted() { return std::getenv(\"HOME\"); }\n", "getenv"),
    # The machine reads no clock: <pthread.h>, under <memory>, declares it.
    ("http/machine/connection.cpp", "cas_machine",
     "long casPlanted() { timespec t{}; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_nsec; }\n",
     "clock_gettime"),
    # A weak call into a layer above links; the machine takes the Date text
    # from its caller, the pure helpers write no console line.
    ("http/machine/request_ctx.cpp", "cas_machine",
     "namespace http { [[gnu::weak]] void CopyCurrentDate(char* out); }\n"
     "void casPlanted(char* out) { http::CopyCurrentDate(out); }\n",
     "http::CopyCurrentDate(char*)"),
    ("support/quote.cpp", "cas_support",
     "namespace support { [[gnu::weak]] void WriteWhole(int fd, std::string_view text); }\n"
     "void casPlanted() { support::WriteWhole(1, \"x\"); }\n",
     "support::WriteWhole(int,"),
    # Layers that call the system are not held to a list, but a weak call
    # into a layer they do not link is refused there too (the OS layer writes
    # no log line), and so is a weak reference that no layer defines (a hook
    # the server's main would define).
    ("http/os/listener.cpp", "cas_os",
     "namespace support { [[gnu::weak]] void LogServerLine(std::string_view text, int fd); }\n"
     "void casPlanted() { support::LogServerLine(\"x\", 2); }\n",
     "support::LogServerLine("),
    ("http/driver/server.cpp", "cas_driver",
     "[[gnu::weak]] void casOnListening(int fd);\n"
     "void casPlanted() { casOnListening(3); }\n",
     "casOnListening(int)"),
]


def main():
    args = parse_args()

    with tempfile.TemporaryDirectory() as work:
        # The tests' part of the build writes the map of layers.
        tree, build, rc, out = configured_copy(args, work, ["-DCAS_BUILD_TESTS=ON"])
        maps = glob.glob(os.path.join(build, "cas_layers-*.json"))
        if rc != 0 or len(maps) != 1:
            print(out)
            print("the copy does not configure" if rc != 0 else f"the copy's build wrote {len(maps)} maps of layers")
            return 1
        spec = check_symbols.load_map(maps[0])
        libraries = sorted(spec["layers"])

        def build_libraries():
            return run([args.cmake, "--build", build, "--target", *libraries, "-j", args.jobs])

        rc, out = build_libraries()
        if rc != 0:
            print(out[-4000:])
            print("the unchanged copy's libraries do not build")
            return 1
        found = check_symbols.check(spec)
        if found:
            print("\n".join(str(v) for v in found))
            print("the unchanged copy fails the symbol check")
            return 1
        print(f"the unchanged copy passes ({', '.join(libraries)})")

        failures = 0
        for rel, layer, code, symbol in CASES:
            with planted(os.path.join(tree, rel), code):
                what = f"{rel} using {symbol.split('(')[0]}"
                rc, out = build_libraries()
                if rc != 0:
                    print(out[-4000:])
                    print(f"{what}: the plant does not build, so it proves nothing")
                    failures += 1
                else:
                    found = check_symbols.check(spec)
                    named = [v for v in found if v.layer == layer and v.symbol.startswith(symbol)]
                    others = [v for v in found if v not in named]
                    if not named or others:
                        print("\n".join(str(v) for v in found) or "nothing refused")
                        print(f"{what}: want {symbol} refused in {layer} and nothing else")
                        failures += 1
                    else:
                        print(f"caught: {what}: {named[0]}")

    print(f"{failures} failure(s)" if failures else f"all {len(CASES)} planted calls refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
