#!/usr/bin/env python3
"""Checks every #include of every source file against the layer the file sits in.

Each layer may include its own headers and those of the layers it lists, and
only the system headers on its allow-list. An include is read the way the
preprocessor reads it: continued lines are joined, comments removed, spaces
after the '#' and the '%:' spelling accepted, a quoted name looked up first
beside the including file and then on the include path, every path resolved to
the real file; an angle-bracketed name that is one of ours counts as ours, a
quoted name that is not counts as a system header. An include whose header is
named by a macro cannot be checked and is refused.

A header is checked alone, against its own folder's layer. Any other project
file that is included (.inc, .ipp, a .def table, whatever its extension) is a
fragment of the including file: its includes are checked against the including
file's layer too, and a file of a kind not scanned alone (.def, .txt ...) is
read only there, against both layers. A header that one file alone may include
is that file's alone.

With --compile-commands, the build's map of files to libraries must agree with
the layers here: every layer's .cpp is compiled into its layer's library and
into no other layer's.

The build directory given, and any other directory holding a CMakeCache.txt
(or a build*/ folder at the top), is not read: what is there is generated.

Usage: check_includes.py [--root DIR] [--build-dir DIR] [--compile-commands FILE]
Prints one line per violation ("path:line: why") and exits 1 if there is any.
"""

import argparse
import functools
import json
import os
import re
import shlex
import sys
from dataclasses import dataclass, field

# The C++ standard headers that do no I/O, read no clock, start no thread and
# take no lock: what the wire layer and the machine are written with.
PURE_STD = frozenset("""
    algorithm array bit bitset cerrno charconv climits cmath compare concepts
    cstddef cstdint cstring deque functional initializer_list iterator limits
    list map memory new numeric optional set span string string_view tuple
    type_traits unordered_map unordered_set utility variant vector version
""".split())

# Threads, locks and clocks, for the layers that run them.
THREADS = frozenset("atomic chrono mutex thread".split())


@dataclass(frozen=True)
class Layer:
    name: str
    library: tuple  # the targets that compile its .cpp files
    files: str  # a regular expression over the path from the root
    includes: tuple  # the layers (or single headers) it may include besides its own
    system: frozenset = frozenset()
    any_system: bool = False


# Order matters: the first layer whose pattern matches a path holds it.
LAYERS = (
    # The console and log writers; the text of a console line is built in
    # support/console_line, a pure helper.
    Layer("console", ("cas_console",), r"console/[^/]+", ("support",),
          PURE_STD | {"atomic", "chrono", "mutex", "cstdio", "ctime"} |
          {"errno.h", "fcntl.h", "limits.h", "poll.h", "pthread.h", "signal.h", "string.h",
           "sys/socket.h", "sys/stat.h", "sys/sysmacros.h", "time.h", "unistd.h"}),
    # Pure helpers; utf8proc is a library of Unicode tables and does no I/O,
    # and SSE2's intrinsics (the escape scan of a console line) are compiler
    # built-ins.
    Layer("support", ("cas_support",), r"support/[^/]+", (), PURE_STD | {"cassert", "emmintrin.h", "utf8proc.h"}),
    # SSE2's intrinsics are compiler built-ins: no I/O, clock, thread or lock.
    Layer("wire", ("cas_wire",), r"http/wire/[^/]+", ("support",), PURE_STD | {"emmintrin.h"}),
    Layer("os", ("cas_os",), r"http/os/[^/]+", ("wire", "support"),
          PURE_STD | THREADS | {"ctime"} |
          {"arpa/inet.h", "errno.h", "fcntl.h", "netdb.h", "netinet/in.h", "netinet/tcp.h", "string.h",
           "sys/epoll.h", "sys/eventfd.h", "sys/socket.h", "sys/types.h", "time.h", "unistd.h"}),
    # Preconditions of the machine's calls are asserted in debug builds.
    Layer("machine", ("cas_machine",), r"http/machine/[^/]+",
          ("wire", "support"), PURE_STD | {"cassert"}),
    # AddressSanitizer's interface, in sanitized builds only: the slot pool
    # poisons the slots not in use.
    Layer("driver", ("cas_driver",), r"http/driver/[^/]+",
          ("machine", "os", "wire", "console", "support"),
          PURE_STD | THREADS |
          {"errno.h", "netinet/in.h", "sanitizer/asan_interface.h", "sched.h", "sys/socket.h", "sys/uio.h",
           "unistd.h"}),
    # The application sees the server and the request context, nothing else of http/.
    Layer("app", ("cas_app", "callback-api-server"), r"src/[^/]+",
          ("http/driver/server.h", "http/machine/request_ctx.h", "console", "support"),
          PURE_STD | {"cassert", "cstdio", "cstdlib"} |
          {"errno.h", "fcntl.h", "re2/re2.h", "signal.h", "sys/resource.h", "unistd.h"}),
    # The liveness probe, a program of its own: the wire layer's address
    # splitting, the console writer, a socket, poll and a clock.
    Layer("probe", ("callback-api-probe",), r"probe/[^/]+", ("wire", "console", "support"),
          PURE_STD | {"chrono"} | {"arpa/inet.h", "errno.h", "netinet/in.h", "poll.h", "sys/socket.h", "unistd.h"}),
    # Tests, fuzzers and benchmarks reach every layer and any header.
    Layer("harness", (), r"(tests|fuzz|bench)/.+",
          ("support", "console", "wire", "os", "machine", "driver", "app", "harness"), any_system=True),
)

# Headers one file alone may include, for a reason of its own.
FILE_HEADERS = {
    # time_t, struct tm and gmtime_r: turning a given time into the Date text
    # reads no clock.
    "http/wire/http_date.h": {"ctime"},
    "http/wire/http_date.cpp": {"ctime"},
    # memrchr, a GNU extension that <cstring> does not put in std.
    "http/wire/head_parser.cpp": {"string.h"},
    # The GNU strerror_r, which returns the text.
    "support/error.cpp": {"string.h"},
    # The service manager's notices, and the watchdog's thread, which sleeps
    # between its checks of the console.
    "src/service_notify.h": {"chrono"},
    "src/service_notify.cpp": {"chrono", "sys/socket.h", "sys/un.h", "thread"},
}

# Headers that only the files named may include, whatever their layer allows
# (tests, fuzzers and benchmarks aside).
RESERVED = {
    "sys/epoll.h": {"http/os/event_loop.cpp"},
}

HEADERS = (".h", ".hh", ".hpp", ".hxx")
SOURCE_EXTENSIONS = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".tcc")
TRANSLATION_UNITS = (".c", ".cc", ".cpp", ".cxx")
SKIP_DIRS = {".git", ".cache", "corpus"}


def layer_of(rel):
    for layer in LAYERS:
        if re.fullmatch(layer.files, rel):
            return layer
    return None


@dataclass
class Include:
    line: int
    form: str  # '<' or '"', or '' when the header is named by a macro
    name: str
    directive: str


def splice_and_strip(text):
    """Joins continued lines and replaces comments by a space, as the
    preprocessor does before it reads directives. Returns (logical lines, the
    physical line each starts on)."""
    # Join backslash-newline; g++ also joins a backslash followed by blanks.
    chars = []  # (char, physical line)
    line = 1
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "\\":
            j = i + 1
            while j < n and text[j] in " \t\r":
                j += 1
            if j < n and text[j] == "\n":
                line += 1
                i = j + 1
                continue
        chars.append((c, line))
        if c == "\n":
            line += 1
        i += 1

    out = []  # (char, physical line) with comments removed
    i, n = 0, len(chars)

    def at(k):
        return chars[k][0] if k < n else ""

    while i < n:
        c, ln = chars[i]
        if c == "/" and at(i + 1) == "/":
            while i < n and chars[i][0] != "\n":
                i += 1
            out.append((" ", ln))
            continue
        if c == "/" and at(i + 1) == "*":
            i += 2
            while i < n and not (chars[i][0] == "*" and at(i + 1) == "/"):
                i += 1
            i += 2
            out.append((" ", ln))
            continue
        if c == '"' and i > 0 and chars[i - 1][0] == "R" and (
                i < 2 or not is_ident(chars[i - 2][0]) or encoding_prefix_before(chars, i - 1)):
            # A raw string: R"delim( ... )delim", newlines and all.
            j = i + 1
            delim = ""
            while j < n and chars[j][0] not in '(\n"' and len(delim) <= 16:
                delim += chars[j][0]
                j += 1
            if j < n and chars[j][0] == "(":
                end = ")" + delim + '"'
                k = j + 1
                while k < n and "".join(ch for ch, _ in chars[k:k + len(end)]) != end:
                    k += 1
                # Its lines are no lines of the source: it stands as "".
                out.extend([('"', ln), ('"', ln)])
                i = min(n, k + len(end))
                continue
        if c in "\"'":
            if c == "'" and i > 0 and chars[i - 1][0].isalnum() and not encoding_prefix_before(chars, i):
                out.append(chars[i])  # a digit separator, as in 1'000
                i += 1
                continue
            # A string or character literal ends at its quote or at the line's end.
            j = i + 1
            while j < n and chars[j][0] != c and chars[j][0] != "\n":
                j += 2 if chars[j][0] == "\\" else 1
            j = min(n, j + 1) if j < n and chars[j][0] == c else min(n, j)
            out.extend(chars[i:j])
            i = j
            continue
        out.append(chars[i])
        i += 1

    lines, starts = [], []
    current, start = [], 1
    for c, ln in out:
        if c == "\n":
            lines.append("".join(current))
            starts.append(start)
            current, start = [], ln + 1
        else:
            if not current:
                start = ln
            current.append(c)
    if current:
        lines.append("".join(current))
        starts.append(start)
    return lines, starts


def is_ident(c):
    return c.isalnum() or c == "_"


def encoding_prefix_before(chars, k):
    """True when the name that ends just before chars[k] is an encoding
    prefix (L, u, U, u8) rather than a longer name or a number."""
    word = ""
    k -= 1
    while k >= 0 and is_ident(chars[k][0]):
        word = chars[k][0] + word
        k -= 1
    return word in ("L", "u", "U", "u8")


DIRECTIVE = re.compile(r"\s*(?:#|%:)\s*(include_next|include|import)\b(.*)")


@functools.lru_cache(maxsize=None)
def find_includes(text):
    lines, starts = splice_and_strip(text)
    found = []
    for logical, start in zip(lines, starts):
        m = DIRECTIVE.match(logical)
        if not m:
            continue
        directive, rest = m.group(1), m.group(2).strip()
        angle = re.match(r"<([^>]*)>", rest)
        quote = re.match(r'"([^"]*)"', rest)
        if angle:
            found.append(Include(start, "<", angle.group(1).strip(), directive))
        elif quote:
            found.append(Include(start, '"', quote.group(1).strip(), directive))
        else:
            found.append(Include(start, "", rest, directive))
    return tuple(found)


@dataclass
class Checker:
    root: str
    build_dir: str = None
    violations: list = field(default_factory=list)

    def __post_init__(self):
        self.root = os.path.realpath(self.root)
        self.build_dir = os.path.realpath(self.build_dir) if self.build_dir else None

    def report(self, rel, line, why):
        if (rel, line, why) not in self.violations:
            self.violations.append((rel, line, why))

    def generated(self, dirpath):
        """True for a build directory: the one given, one CMake configured,
        or a build*/ folder at the top."""
        real = os.path.realpath(dirpath)
        return (real == self.build_dir or os.path.isfile(os.path.join(real, "CMakeCache.txt")) or
                (os.path.dirname(real) == self.root and os.path.basename(real).startswith("build")))

    def rel(self, path):
        """The path from the root of a real file, or None outside the tree."""
        real = os.path.realpath(path)
        if real != self.root and not real.startswith(self.root + os.sep):
            return None
        return os.path.relpath(real, self.root).replace(os.sep, "/")

    def files(self):
        """Every file of the tree, build directories aside: (path, path from the root)."""
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in SKIP_DIRS and not self.generated(os.path.join(dirpath, d)))
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                yield path, os.path.relpath(path, self.root).replace(os.sep, "/")

    def sources(self):
        return ((path, rel) for path, rel in self.files() if rel.endswith(SOURCE_EXTENSIONS))

    def resolve(self, inc, rel, layer):
        """The real path from the root of the project file `inc` names, or None
        for a system header."""
        dirs = []
        if inc.form == '"':
            dirs.append(os.path.join(self.root, os.path.dirname(rel)))
        dirs.append(self.root)
        if layer.name == "harness":
            dirs.append(os.path.join(self.root, "tests"))
        for d in dirs:
            candidate = os.path.join(d, inc.name)
            if os.path.isfile(candidate):
                return self.rel(candidate) or ("outside", os.path.realpath(candidate))
        return None

    def check_file(self, path, rel):
        if os.path.islink(path):
            self.report(rel, 0, "a source file that is a link: put the file itself in its layer's folder")
            return
        layer = layer_of(rel)
        if layer is None:
            self.report(rel, 0, "in no layer: add its folder to a layer in tests/layers/check_includes.py")
            return
        self.check_text(self.read(rel), rel, layer, ())

    def read(self, rel):
        with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as f:
            return f.read()

    def check_text(self, text, rel, layer, via):
        """Checks the includes of the file `rel` against `layer`; `via` is the
        chain of (file, line) that included it, outermost first."""
        for inc in find_includes(text):
            self.check_include(inc, rel, layer, via)

    def check_include(self, inc, rel, layer, via=()):
        shown = f"#{inc.directive} {inc.form}{inc.name}{'>' if inc.form == '<' else inc.form}"
        where = "".join(f" (included from {r}:{line})" for r, line in reversed(via))
        if not inc.form:
            self.report(rel, inc.line,
                        f"#{inc.directive} {inc.name}: a header named by a macro cannot be checked{where}")
            return
        if inc.directive != "include":
            self.report(rel, inc.line, f"{shown}: only #include is used here{where}")
            return
        target = self.resolve(inc, rel, layer)
        if isinstance(target, tuple):
            self.report(rel, inc.line, f"{shown}: resolves outside the tree, to {target[1]}{where}")
            return
        if target is not None:
            self.check_project(inc, shown, rel, layer, target, via, where)
        else:
            self.check_system(inc, shown, rel, layer, where)

    def check_project(self, inc, shown, rel, layer, target, via, where):
        if target.endswith(TRANSLATION_UNITS):
            self.report(rel, inc.line, f"{shown}: includes a source file ({target}); include its header{where}")
            return
        owner = layer_of(target)
        if owner is None:
            self.report(rel, inc.line, f"{shown}: {target} is in no layer{where}")
            return
        if not (owner.name == layer.name or owner.name in layer.includes or target in layer.includes):
            self.report(rel, inc.line,
                        f"{shown}: the {layer.name} layer may not include {target} (layer {owner.name}){where}")
            return
        if target.endswith(HEADERS) or target == rel or target in (r for r, _ in via):
            return
        # A fragment of the including file (.inc, .ipp, .def, any kind but a
        # header): its includes are the including file's. A file of a kind
        # that is not scanned alone is checked against its folder's layer too.
        alone = target.endswith(SOURCE_EXTENSIONS)
        contexts = [] if alone and owner.name == layer.name else [layer]
        if not alone and owner.name != layer.name:
            contexts.append(owner)
        text = self.read(target) if contexts else ""
        for context in contexts:
            self.check_text(text, target, context, via + ((rel, inc.line),))

    def check_system(self, inc, shown, rel, layer, where=""):
        name = os.path.normpath(inc.name).replace(os.sep, "/")
        if name.startswith("..") or name.startswith("/"):
            self.report(rel, inc.line, f"{shown}: a system header is named by its plain path{where}")
            return
        reserved = RESERVED.get(name)
        if reserved is not None and rel not in reserved and not layer.any_system:
            self.report(rel, inc.line, f"{shown}: only {', '.join(sorted(reserved))} may include it{where}")
            return
        if layer.any_system or name in layer.system or name in FILE_HEADERS.get(rel, ()):
            return
        self.report(rel, inc.line, f"{shown}: not on the {layer.name} layer's list of system headers{where}")

    def check_tree(self):
        for path, rel in self.sources():
            self.check_file(path, rel)

    def in_generated(self, path):
        d = os.path.dirname(os.path.realpath(path))
        while d != self.root and d.startswith(self.root + os.sep):
            if self.generated(d):
                return True
            d = os.path.dirname(d)
        return False

    def check_compile_commands(self, db_path):
        """Every layer's .cpp is compiled into its own library, and a layer's
        library compiles no other layer's file."""
        libraries = {lib: layer for layer in LAYERS for lib in layer.library}
        with open(db_path, encoding="utf-8") as f:
            entries = json.load(f)
        built = {}  # rel -> set of layer targets that compile it
        for e in entries:
            path = os.path.join(e.get("directory", ""), e["file"])
            rel = self.rel(path)
            if rel is None or self.in_generated(path):
                continue
            args = e.get("arguments") or shlex.split(e.get("command", ""))
            output = e.get("output")
            if output is None and "-o" in args:
                output = args[args.index("-o") + 1]
            m = re.search(r"CMakeFiles/([^/]+)\.dir/", output or "")
            if not m or m.group(1) not in libraries:
                continue
            built.setdefault(rel, set()).add(m.group(1))
        for path, rel in self.sources():
            layer = layer_of(rel)
            if layer is None or not layer.library or not rel.endswith(TRANSLATION_UNITS):
                continue
            targets = built.pop(rel, set())
            if not targets & set(layer.library):
                self.report(rel, 0, f"a {layer.name} file that {' or '.join(layer.library)} does not compile")
            for t in sorted(targets - set(layer.library)):
                self.report(rel, 0, f"a {layer.name} file compiled into {t} (layer {libraries[t].name})")
        for rel, targets in sorted(built.items()):
            layer = layer_of(rel)
            if layer is None or layer.name == "harness":
                for t in sorted(targets):
                    self.report(rel, 0, f"compiled into {t} (layer {libraries[t].name}) but not in that layer")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--build-dir", help="the build directory, not read as sources")
    parser.add_argument("--compile-commands")
    args = parser.parse_args()
    checker = Checker(args.root, args.build_dir)
    checker.check_tree()
    if args.compile_commands and not os.path.exists(args.compile_commands):
        # Generators other than Makefiles and Ninja write none.
        print(f"no {args.compile_commands}: the map of files to libraries is not checked", file=sys.stderr)
    elif args.compile_commands:
        checker.check_compile_commands(args.compile_commands)
    for rel, line, why in checker.violations:
        print(f"{rel}:{line}: {why}")
    return 1 if checker.violations else 0


if __name__ == "__main__":
    sys.exit(main())
