"""A throw-away copy of the source tree, configured, for the planted build tests."""

import argparse
import contextlib
import os
import shutil
import subprocess


def run(cmd, cwd=None):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def copy_tree(source, dest, build_dir=None):
    """Copies the tree at source to dest, leaving out the given build
    directory wherever it sits, any build*/ folder at the top, git's and the
    tools' caches and the fuzz corpora."""
    top = os.path.realpath(source)
    binary = os.path.realpath(build_dir) if build_dir else None

    def skip(d, names):
        d = os.path.realpath(d)
        return [n for n in names
                if (d == top and (n.startswith("build") or n in (".git", ".cache"))) or n == "corpus"
                or (binary is not None and os.path.join(d, n) == binary)]

    shutil.copytree(top, dest, ignore=skip, symlinks=True)


def configure(cmake, tree, build, cxx, generator=None, options=()):
    """Configures the copy for a Debug build with the given compiler; returns
    (exit status, output)."""
    cmd = [cmake, "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_COMPILER=" + cxx, *options]
    if generator:
        cmd += ["-G", generator]
    return run(cmd)


def configured_copy(args, work, options):
    """Copies args.source into WORK/tree and configures it into WORK/build
    with args' CMake, compiler and generator; returns (tree, build, exit
    status, output)."""
    tree = os.path.join(work, "tree")
    copy_tree(args.source, tree, args.build_dir)
    build = os.path.join(work, "build")
    rc, out = configure(args.cmake, tree, build, args.cxx, args.generator, options)
    return tree, build, rc, out


def parse_args():
    """The options every planted build test takes from CMake."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--build-dir", help="the build directory running the test, left out of the copy")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator")
    parser.add_argument("--jobs", default="4")
    return parser.parse_args()


@contextlib.contextmanager
def planted(path, code):
    """Appends code to the file at path for the length of the block, then
    puts the file back as it was."""
    with open(path, encoding="utf-8") as f:
        original = f.read()
    with open(path, "a", encoding="utf-8") as f:
        f.write("\n" + code)
    try:
        yield
    finally:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)
