#!/usr/bin/env python3
"""Plants one wrong #include at a time in a throw-away copy of the sources and
checks that check_includes.py reports exactly that line, and nothing on the
unchanged copy. The ways in include those a line-by-line grep lets through:
blanks after '#', a continued line, a comment in front, the '%:' spelling, a
path relative to the including file, a project header in angle brackets, a
system header in quotes, a link, a macro, a file of another kind included; and
a build directory inside the tree is not read.

Usage: planted_includes_test.py [--build-dir DIR]   (the build directory, left out of the copy)
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# (file, text appended to it, lines of the text that must be reported; 0 for
# the file itself). A file that does not exist is created with the text alone.
CASES = [
    # The machine reads no clock and writes nothing.
    ("http/machine/connection.cpp", "#include <chrono>\n", [1]),
    ("http/machine/connection.h", "#include <cstdio>\n", [1]),
    # The wire layer writes no console line.
    ("http/wire/query.cpp", '#include "console/console.h"\n', [1]),
    # The application sees the server and the request context only.
    ("src/comm.cpp", '#include "http/machine/settings.h"\n', [1]),
    # A path relative to the including file.
    ("http/wire/response.cpp", '#include "../os/date.h"\n', [1]),
    ("http/machine/connection.cpp", '#include "os/date.h"\n', [1]),
    ("http/os/listener.cpp", '#include "support/../http/driver/io_thread.h"\n', [1]),
    # Blanks after the '#'.
    ("http/wire/head_parser.cpp", "#  include <sys/socket.h>\n", [1]),
    ("http/machine/request_ctx.cpp", "\t# \tinclude\t<thread>\n", [1]),
    # A directive continued on the next line, or behind a comment.
    ("http/machine/request_ctx.h", "# \\\ninclude <mutex>\n", [1]),
    ("http/wire/multipart.cpp", "/* why */ #include <iostream>\n", [1]),
    ("http/wire/chunked.cpp", "#include /* the\n  header: */ <fstream>\n", [1]),
    # The digraph spelling of '#'.
    ("http/machine/settings.h", "%:include <thread>\n", [1]),
    # A project header in angle brackets, a system header in quotes.
    ("http/wire/chunked.h", "#include <http/os/listener.h>\n", [1]),
    ("http/wire/query.h", '#include "sys/socket.h"\n', [1]),
    # Other directives and a header named by a macro.
    ("http/wire/body_framing.cpp", "#include_next <cstdio>\n", [1]),
    ("http/wire/host_port.cpp", "#define CAS_HEADER <cstdio>\n#include CAS_HEADER\n", [2]),
    # Upward in other layers.
    ("http/driver/server.cpp", '#include "src/command.h"\n', [1]),
    ("support/quote.cpp", '#include "http/wire/header_field.h"\n', [1]),
    # The pure helpers and the console share a folder, not a layer.
    ("support/flags.h", '#include "console/console.h"\n', [1]),
    ("console/console.cpp", '#include "http/wire/response.h"\n', [1]),
    ("http/os/date.cpp", '#include "http/machine/connection.h"\n', [1]),
    ("src/command.cpp", '#include "http/wire/response.h"\n', [1]),
    # A header one file alone may include, and one only the event loop may.
    ("http/wire/chunked.h", "#include <ctime>\n", [1]),
    ("http/os/listener.cpp", "#include <sys/epoll.h>\n", [1]),
    # A comment opener inside a literal hides nothing.
    ("http/wire/host_port.cpp", 'constexpr const char* kOpen = "\\"/*";\n#include <cstdio>\n', [2]),
    ("http/wire/host_port.cpp", "constexpr char kQuote = '\"';  /* x */\n#include <cstdio>\n", [2]),
    # A source file included, a file in no layer.
    ("http/os/date.cpp", '#include "http/wire/query.cpp"\n', [1]),
    ("http/extra/helper.h", "#pragma once\n", [0]),
    # Nothing to report: commented out, or inside a string.
    ("http/wire/query.cpp", "/*\n#include <cstdio>\n*/\n// #include <thread>\n", []),
    ("http/wire/response.cpp", 'constexpr const char* kText = R"x(\n#include <cstdio>\n)x";\n', []),
    ("http/wire/response.cpp", "constexpr int kBig = 1'000'000;  // #include <cstdio>\n", []),
]

# Files of another kind, read where they are included: (the including file,
# the line appended to it, the included file and its text, the lines of that
# text that must be reported, and what each report must say).
INCLUDED = [
    # A table of the wire layer that reaches for the event loop's header.
    ("http/wire/query.cpp", '#include "fields.def"\n', "http/wire/fields.def", "#include <sys/epoll.h>\n", [1],
     "only http/os/event_loop.cpp may include it (included from http/wire/query.cpp:"),
    # The including file's layer holds: the machine uses no SSE2 intrinsics,
    # which the wire layer may.
    ("http/machine/connection.cpp", '#include "http/wire/scan.inc"\n', "http/wire/scan.inc", "#include <emmintrin.h>\n", [1],
     "not on the machine layer's list of system headers (included from http/machine/connection.cpp:"),
    # And so does the layer of its own folder: the machine asserts, the wire
    # layer does not.
    ("http/machine/connection.cpp", '#include "http/wire/checks.def"\n', "http/wire/checks.def",
     "#pragma once\n#include <cassert>\n", [2], "not on the wire layer's list of system headers"),
    # Any extension, and nothing to report where the includes are allowed.
    ("http/wire/chunked.cpp", '#include "http/wire/sizes.txt"\n', "http/wire/sizes.txt",
     "#include <cstdint>\n#include \"support/ascii.h\"\n", [], ""),
]


def copy_sources(dest, build_dir):
    for path, rel in check_includes.Checker(ROOT, build_dir).files():
        os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
        shutil.copyfile(path, os.path.join(dest, rel), follow_symlinks=False)


def violations(root, compile_commands=None, build_dir=None):
    checker = check_includes.Checker(root, build_dir)
    checker.check_tree()
    if compile_commands:
        checker.check_compile_commands(compile_commands)
    return checker.violations


def expect(what, want, found, says=""):
    """Prints what was caught, or what was wanted and found; returns the
    number of failures (0 or 1). Each report must contain `says`."""
    got = sorted((r, line) for r, line, _ in found)
    if got != sorted(want) or any(says not in why for _, _, why in found):
        print(f"{what}: want {sorted(want)}" + (f" saying {says!r}" if says else "") + f", got {got}")
        for r, line, why in found:
            print(f"    {r}:{line}: {why}")
        return 1
    if not found:
        print(f"nothing reported, as wanted: {what}")
    else:
        print(f"caught: {what}" + "".join(f"\n    {r}:{line}: {why}" for r, line, why in found))
    return 0


def append(path, text):
    """Appends text to the file, made if need be, on lines of its own; returns
    (the file's text before or None, the number of its lines before the text)."""
    original = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            original = f.read()
    start = original.count("\n") if original is not None else 0
    if original is not None and not original.endswith("\n"):
        text = "\n" + text
        start += 1
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)
    return original, start


def restore(path, original):
    if original is None:
        os.remove(path)
        if not os.listdir(os.path.dirname(path)):
            os.rmdir(os.path.dirname(path))
    else:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", help="the build directory running the test, left out of the copy")
    args = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as copy:
        copy_sources(copy, args.build_dir)
        failures += expect("the unchanged sources", [], violations(copy))

        for number, (rel, text, lines) in enumerate(CASES, 1):
            path = os.path.join(copy, rel)
            original, start = append(path, text)
            want = [(rel, start + n if n else 0) for n in lines]
            failures += expect(f"case {number}, {rel} + {text.strip()!r}", want, violations(copy))
            restore(path, original)

        for including, line, included, text, lines, says in INCLUDED:
            made = [(os.path.join(copy, included), text), (os.path.join(copy, including), line)]
            originals = [(path, append(path, t)[0]) for path, t in made]
            failures += expect(f"{included} + {text.strip()!r}, included by {including}",
                               [(included, n) for n in lines], violations(copy), says)
            for path, original in reversed(originals):
                restore(path, original)

        # Two includes deep: the chain is named, outermost last.
        made = [("http/wire/codes.def", '#include "codes_more.tbl"\n'),
                ("http/wire/codes_more.tbl", "\n#include <cstdio>\n"),
                ("http/wire/response.cpp", '#include "http/wire/codes.def"\n')]
        originals = [(os.path.join(copy, rel), append(os.path.join(copy, rel), t)[0]) for rel, t in made]
        failures += expect("a table included by a table included by a wire file", [("http/wire/codes_more.tbl", 2)],
                           violations(copy), "<cstdio>: not on the wire layer's list of system headers (included from "
                           "http/wire/codes.def:1) (included from http/wire/response.cpp:")
        for path, original in reversed(originals):
            restore(path, original)

        # A build directory inside the tree under a name of its own, given or
        # configured, is not read; a folder that is neither is.
        for folder, cache, given in (("rel", False, True), ("out/gcc", True, False), ("scratch", False, False)):
            made = os.path.join(copy, folder, "CMakeFiles", "CompilerIdCXX", "CMakeCXXCompilerId.cpp")
            append(made, "int main() { return 0; }\n")
            if cache:
                append(os.path.join(copy, folder, "CMakeCache.txt"), "# configured\n")
            want = [] if cache or given else [(f"{folder}/CMakeFiles/CompilerIdCXX/CMakeCXXCompilerId.cpp", 0)]
            found = violations(copy, build_dir=os.path.join(copy, folder) if given else None)
            failures += expect(f"a build directory at {folder}/" + (" (given)" if given else "") +
                               (" (configured)" if cache else ""), want, found)
            shutil.rmtree(os.path.join(copy, folder.split("/")[0]))

        # A link in the tree, and an include through it.
        link = os.path.join(copy, "http/wire/date_link.h")
        os.symlink("../os/date.h", link)
        query = os.path.join(copy, "http/wire/query.cpp")
        with open(query, encoding="utf-8") as f:
            original = f.read()
        with open(query, "a", encoding="utf-8") as f:
            f.write('#include "http/wire/date_link.h"\n')
        want = [("http/wire/date_link.h", 0), ("http/wire/query.cpp", original.count("\n") + 1)]
        failures += expect("the link and the include through it", want, violations(copy))
        os.remove(link)
        with open(query, "w", encoding="utf-8") as f:
            f.write(original)

        # The build's map of files to libraries: a wire file compiled into
        # the os library, and a machine file in no library.
        db = os.path.join(copy, "compile_commands.json")
        entries = []
        for path, rel in check_includes.Checker(copy).sources():
            layer = check_includes.layer_of(rel)
            if layer is None or not layer.library or not rel.endswith(".cpp") or rel == "http/machine/request_ctx.cpp":
                continue
            target = "cas_os" if rel == "http/wire/query.cpp" else layer.library[0]
            entries.append({"directory": copy, "file": path,
                            "command": f"c++ -o CMakeFiles/{target}.dir/{rel}.o -c {path}"})
        with open(db, "w", encoding="utf-8") as f:
            json.dump(entries, f)
        want = [("http/machine/request_ctx.cpp", 0), ("http/wire/query.cpp", 0), ("http/wire/query.cpp", 0)]
        failures += expect("a file in another layer's library and a file in none", want, violations(copy, db))
        os.remove(db)

    print(f"{failures} failure(s)" if failures else f"all {len(CASES) + len(INCLUDED) + 6} plants caught")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
