#!/usr/bin/env python3
"""Checks what each layer's library needs from outside the layers it links.

The include check reads #include lines, but a call needs none of ours: <string>
declares std::fopen and std::getenv, <memory> brings clock_gettime in through
<pthread.h>, and a [[gnu::weak]] declaration written by hand links even where
nothing defines it, so the link check lets a weak call into a higher layer
through. So the libraries themselves are read. An outside symbol of a layer is
one its archive leaves undefined (nm: U, and the weak w and v) that neither
its own objects nor the archives of the layers it links (their closure, as the
build declares them) define. Then:
- an outside symbol that another layer defines is refused, in every layer and
  whatever a list says: a call into a layer not linked below;
- in the pure layers (CHECKED below) every outside symbol must be on the
  layer's short list: the C++ runtime, the memory and string functions, and
  what the layer is for;
- in the other layers, whose work is calling the system, a weak outside
  symbol must be one of the C++ runtime's.

The build writes the map this reads (cas_layers-<config>.json: nm, whether the
objects are instrumented, each layer's archive and declared links). The
sanitizers' and the fuzzer's instrumentation calls (__asan_, __ubsan_, __tsan_,
__sanitizer_, __sancov_ ...) are allowed by prefix in instrumented builds only.

Usage: check_symbols.py --layers FILE [--list]
Prints one line per violation ("layer: symbol [objects]: why") and exits 1 if
there is any; --list prints every layer's outside symbols instead.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Allow:
    names: frozenset = frozenset()
    prefixes: tuple = ()

    def __or__(self, other):
        return Allow(self.names | other.names, self.prefixes + other.prefixes)

    def __contains__(self, symbol):
        return symbol in self.names or symbol.startswith(self.prefixes)


def allow(names="", prefixes=()):
    return Allow(frozenset(n.strip() for n in names.strip().split("\n") if n.strip()), tuple(prefixes))


# What any C++ code compiled here may leave to the runtime: unwinding, the C++
# ABI (static and thread_local initialisation, the exceptions libstdc++'s own
# templates raise), allocation, libstdc++'s out-of-line throwers and
# container internals, the linker's own symbols and the stack protector. None
# does I/O, reads a clock or starts a thread.
RUNTIME = allow("""
    _GLOBAL_OFFSET_TABLE_
    _Unwind_Resume
    __dso_handle
    __gxx_personality_v0
    __libc_single_threaded
    __stack_chk_fail
    __stack_chk_guard
    __tls_get_addr
    std::terminate()
""", prefixes=(
    "__cxa_",
    "operator new(", "operator new[](", "operator delete(", "operator delete[](",
    "std::__throw_",
    "std::__glibcxx_assert_fail(",
    "std::_Rb_tree_",
    "std::__detail::_Prime_rehash_policy::",
    "std::_Hash_bytes(",
    "std::allocator<",  # instantiated in libstdc++, called where not inlined
    "typeinfo for __cxxabiv1::", "vtable for __cxxabiv1::",
))

# The memory and string functions: compilers emit calls to them for plain
# copies and comparisons (clang's bcmp for an equality test).
MEMORY = allow("""
    bcmp
    memchr
    memcmp
    memcpy
    memmove
    memrchr
    memset
    strchr
    strlen
""")

# A failed assert() in a debug build.
ASSERT = allow("__assert_fail")

# The instrumentation of sanitized and fuzzing builds.
SANITIZER_PREFIXES = ("__asan_", "__ubsan_", "__tsan_", "__lsan_", "__msan_", "__sanitizer_", "__sancov_",
                      "__start___sancov_", "__stop___sancov_")

# The pure layers, and what each may use. The console and the OS layer are
# not here: their work is calling the system, and a list of their calls would
# be a copy of their code; what they must not call (a layer above, the
# console from the OS layer) is defined in another layer, and refused as such.
CHECKED = {
    # Pure helpers: utf8proc's tables, and the errno texts (strerror_r) that
    # support/error.cpp turns into words.
    "cas_support": RUNTIME | MEMORY | ASSERT | allow("strerror_r", prefixes=("utf8proc_",)),
    # The protocol's bytes: gmtime_r turns a given time into the Date text and
    # reads no clock.
    "cas_wire": RUNTIME | MEMORY | allow("gmtime_r"),
    # The protocol machine: the runtime, the memory functions and assert, no more.
    "cas_machine": RUNTIME | MEMORY | ASSERT,
}

# Fortified builds call __memcpy_chk for memcpy and so on: the same function.
FORTIFIED = re.compile(r"__(\w+)_chk")

# "archive[member]: name type [value size]", as GNU nm and llvm-nm print with -A -P.
NM_LINE = re.compile(r"^.*\[(?P<member>[^\]]+)\]: (?P<name>\S+) (?P<type>\S)(?: |$)")


@dataclass
class Archive:
    defined: set = field(default_factory=set)  # mangled names of the global symbols it defines
    undefined: dict = field(default_factory=dict)  # mangled name -> [weak, set of members]


def read_archive(nm, path):
    p = subprocess.run([nm, "-A", "-P", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise SystemExit(f"{nm} -A -P {path} failed: {p.stderr.strip()}")
    archive = Archive()
    for line in p.stdout.splitlines():
        m = NM_LINE.match(line)
        if not m:
            continue
        member, name, kind = m.group("member"), m.group("name"), m.group("type")
        if kind in "Uwv":
            entry = archive.undefined.setdefault(name, [False, set()])
            entry[0] = entry[0] or kind in "wv"
            entry[1].add(member)
        elif kind.isupper() or kind in "ui":
            archive.defined.add(name)
    return archive


def demangler(nm):
    """c++filt beside nm (llvm-cxxfilt-14 beside llvm-nm-14), else one on the path."""
    base = os.path.basename(nm)
    sibling = base.replace("nm", "cxxfilt" if base.startswith("llvm-") else "c++filt")
    beside = os.path.join(os.path.dirname(nm), sibling)
    if os.path.dirname(nm) and os.access(beside, os.X_OK):
        return beside
    for name in (sibling, "c++filt", "llvm-cxxfilt"):
        found = shutil.which(name)
        if found:
            return found
    raise SystemExit("no c++filt or llvm-cxxfilt to read the symbols' names with")


def demangle(filt, names):
    names = sorted(names)
    if not names:
        return {}
    p = subprocess.run([filt], input="\n".join(names) + "\n", stdout=subprocess.PIPE, text=True, check=True)
    out = p.stdout.splitlines()
    if len(out) != len(names):
        raise SystemExit(f"{filt} gave {len(out)} names for {len(names)}")
    return dict(zip(names, out))


@dataclass
class Outside:
    symbol: str  # demangled
    mangled: set = field(default_factory=set)
    weak: bool = False
    members: set = field(default_factory=set)


@dataclass
class Violation:
    layer: str
    symbol: str  # demangled
    weak: bool
    members: list
    why: str

    def __str__(self):
        weak = " (weak)" if self.weak else ""
        return f"{self.layer}: {self.symbol}{weak} [{', '.join(self.members)}]: {self.why}"


def load_map(path):
    with open(path, encoding="utf-8") as f:
        layer_map = json.load(f)
    layers = layer_map["layers"]
    for name, layer in layers.items():
        layer["links"] = [link for link in layer["links"] if link in layers]
    return layer_map


def closure(layers, name):
    seen, todo = set(), list(layers[name]["links"])
    while todo:
        link = todo.pop()
        if link not in seen:
            seen.add(link)
            todo.extend(layers[link]["links"])
    return seen


def outside_symbols(layer_map):
    """Returns the archives read, and for each layer of the map what it leaves
    undefined that neither it nor the layers it links define: {demangled
    name: Outside}."""
    nm = layer_map["nm"]
    layers = layer_map["layers"]
    archives = {}
    for name, layer in layers.items():
        if not os.path.exists(layer["archive"]):
            raise SystemExit(f"{layer['archive']} is not built: build the libraries first")
        archives[name] = read_archive(nm, layer["archive"])
        if not archives[name].defined:
            raise SystemExit(f"{nm} read no symbol from {layer['archive']}")
    outside = {}
    for name in layers:
        defined = set(archives[name].defined)
        for link in closure(layers, name):
            defined |= archives[link].defined
        outside[name] = {s: e for s, e in archives[name].undefined.items() if s not in defined}
    names = demangle(demangler(nm), {s for o in outside.values() for s in o})
    result = {}
    for layer, symbols in outside.items():
        merged = result.setdefault(layer, {})  # demangled -> Outside (two constructors read alike)
        for mangled, (weak, members) in symbols.items():
            entry = merged.setdefault(names[mangled], Outside(names[mangled]))
            entry.mangled.add(mangled)
            entry.weak = entry.weak or weak
            entry.members |= members
    return archives, result


def check(layer_map):
    archives, outside = outside_symbols(layer_map)
    layers = layer_map["layers"]
    extra = Allow(prefixes=SANITIZER_PREFIXES) if layer_map.get("sanitized") else Allow()
    violations = []
    for layer in CHECKED:
        if layer not in layers:
            violations.append(Violation(layer, "-", False, [], "a checked layer the build's map does not have"))
    for layer in layers:
        checked = layer in CHECKED
        allowed = (CHECKED[layer] if checked else RUNTIME) | extra
        linked = closure(layers, layer)
        for symbol, o in sorted(outside[layer].items()):
            owners = sorted(other for other in layers
                            if other != layer and other not in linked and o.mangled & archives[other].defined)
            if owners:
                why = f"defined in {', '.join(owners)}, which {layer} does not link"
            elif allowed_name(symbol, allowed):
                continue
            elif checked:
                why = f"not on {layer}'s list of outside symbols (tests/layers/check_symbols.py)"
            elif o.weak:
                why = "a weak reference outside the layers it links: it links even where nothing defines it"
            else:
                continue
            violations.append(Violation(layer, symbol, o.weak, sorted(o.members), why))
    return violations


def allowed_name(symbol, allowed):
    fortified = FORTIFIED.fullmatch(symbol)
    return symbol in allowed or (fortified is not None and fortified.group(1) in allowed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--layers", required=True, help="the map the build writes (cas_layers-<config>.json)")
    parser.add_argument("--list", action="store_true", help="print every layer's outside symbols")
    args = parser.parse_args()
    layer_map = load_map(args.layers)
    if args.list:
        _, outside = outside_symbols(layer_map)
        for layer, symbols in outside.items():
            for symbol, o in sorted(symbols.items()):
                print(f"{layer}\t{'w' if o.weak else 'U'}\t{symbol}\t{' '.join(sorted(o.members))}")
        return 0
    violations = check(layer_map)
    for v in violations:
        print(v)
    if not violations:
        kind = " (instrumented: the sanitizers' calls allowed by prefix)" if layer_map.get("sanitized") else ""
        print(f"{', '.join(CHECKED)}: every outside symbol on its list{kind}")
        print(f"{', '.join(sorted(layer_map['layers']))}: no symbol of a layer not linked, no weak reference "
              "outside the runtime")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
