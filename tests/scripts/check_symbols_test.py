#!/usr/bin/env python3
"""The symbol check on small trees of its own, compiled here: which references pass and which are named."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-symbols")
COMPILER = os.environ.get("CXX") or shutil.which("c++") or "g++"

# Two floors of folders and a loose file at the bottom that is a node by its stem.
FLOORS = """
roots: src
bottom: src/low src/state
top: src/high
"""

SHARED = textwrap.dedent("""\
    #pragma once
    template <class T>
    T twice(T value) { return value + value; }
    // One object instantiates it; the others only refer to that instance (a weak definition).
    extern template int twice<int>(int);
    inline int shared_inline(int value) { return value * 3; }
""")

# The top floor defines a function and variables of each kind of section, and calls into the bottom.
HIGH = textwrap.dedent("""\
    #include "src/shared.h"
    int low_value();
    template int twice<int>(int);
    int high_value() { return low_value() + shared_inline(1); }
    int high_counter = 3;
    int high_zeroed;
    extern const int high_limit = 5;
    static int helper() { return 11; }
    int high_helped() { return helper(); }
""")

LOW = textwrap.dedent("""\
    #include "src/shared.h"
    static int helper() { return 2; }
    int low_value() { return helper() + twice(4) + shared_inline(2); }
""")

CLEAN = {
    "src/shared.h": SHARED,
    "src/high/api.cpp": HIGH,
    "src/low/use.cpp": LOW,
    "src/state.cpp": "int state_value() { return 1; }\n",
}

# Where each source's object lies in the build: two targets, as CMake names their objects.
TARGET = {"src/high/api.cpp": "upper", "src/low/use.cpp": "lower", "src/state.cpp": "lower",
          "src/other/stray.cpp": "lower", "tests/t.cpp": "tests_bin", "src/low/gone.cpp": "lower"}


def tree(**changes):
    files = dict(CLEAN)
    files.update(changes)
    return files


CALLS_UP = LOW + "int high_value();\nint low_calls_up() { return high_value(); }\n"
READS_UP = LOW + textwrap.dedent("""\
    extern int high_counter;
    extern int high_zeroed;
    extern const int high_limit;
    int low_reads_up() { return high_counter + high_zeroed + high_limit; }
""")

CASES = [
    # (name, files, objects without a source, libraries, expected exit code, lines the output must hold,
    #  text the output must not hold)
    ("a clean tree passes", CLEAN, {}, [], 0,
     ["check-symbols: 3 objects, 3 folders, 0 references point up a floor"], []),
    ("a call up a floor",
     tree(**{"src/low/use.cpp": CALLS_UP}), {}, [], 1,
     ["src/low (floor bottom) refers to symbols of src/high, which stands above it on floor top:",
      "    src/low/use.cpp -> high_value() (defined in src/high/api.cpp)"],
     ["twice", "shared_inline", "helper"]),
    ("variables up a floor: initialised, zeroed and constant",
     tree(**{"src/low/use.cpp": READS_UP}), {}, [], 1,
     ["    src/low/use.cpp -> high_counter (defined in src/high/api.cpp)",
      "    src/low/use.cpp -> high_zeroed (defined in src/high/api.cpp)",
      "    src/low/use.cpp -> high_limit (defined in src/high/api.cpp)"], []),
    ("a loose file's object stands on its stem's floor",
     tree(**{"src/state.cpp": "int high_value();\nint state_value() { return high_value(); }\n"}), {}, [], 1,
     ["src/state (floor bottom) refers to symbols of src/high, which stands above it on floor top:",
      "    src/state.cpp -> high_value() (defined in src/high/api.cpp)"], []),
    ("a source on no floor", tree(**{"src/other/stray.cpp": "int stray() { return 0; }\n"}), {}, [], 1,
     ["src/other/stray.cpp stands on no floor: give its folder a floor in scripts/layers.txt"], []),
    # A test's object, and the object of a source moved away since an old build, are not the tree's.
    ("objects of no source of the tree are passed over", CLEAN,
     {"tests/t.cpp": "int high_value();\nint test_calls() { return high_value(); }\n",
      "src/low/gone.cpp": "int high_value();\nint gone_calls() { return high_value(); }\n"}, [], 0,
     ["check-symbols: 3 objects, 3 folders, 0 references point up a floor"], []),
    ("the named libraries only", tree(**{"src/low/use.cpp": CALLS_UP}), {}, ["upper"], 0,
     ["check-symbols: 1 objects, 1 folders, 0 references point up a floor"], []),
    ("a named library that is not built", CLEAN, {}, ["lower", "missing"], 1,
     ["CMakeFiles/missing.dir: no object of a source under src: build the target missing first"], []),
]


class Objects:
    """Compiles each distinct source once for all the cases."""

    def __init__(self, folder):
        self.folder = folder
        self.made = {}

    def compile(self, root, path, text, out):
        key = (path, text, root_headers(root))
        if key not in self.made:
            made = os.path.join(self.folder, "%d.o" % len(self.made))
            done = subprocess.run([COMPILER, "-std=c++20", "-O0", "-c", "-I", root, "-o", made,
                                   os.path.join(root, path)], capture_output=True, text=True)
            if done.returncode != 0:
                raise AssertionError("cannot compile %s: %s" % (path, done.stderr))
            self.made[key] = made
        os.makedirs(os.path.dirname(out), exist_ok=True)
        shutil.copyfile(self.made[key], out)


def root_headers(root):
    with open(os.path.join(root, "src", "shared.h")) as header:
        return header.read()


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as out:
        out.write(text)


def run_check(objects, files, sourceless, libraries):
    with tempfile.TemporaryDirectory() as root:
        write(root, "scripts/layers.txt", textwrap.dedent(FLOORS))
        for path, text in list(files.items()) + list(sourceless.items()):
            write(root, path, text)
        build = os.path.join(root, "build")
        for path, text in list(files.items()) + list(sourceless.items()):
            if path.endswith(".cpp"):
                target = os.path.join(build, "CMakeFiles", TARGET[path] + ".dir", path + ".o")
                objects.compile(root, path, text, target)
        for path in sourceless:
            os.remove(os.path.join(root, path))
        command = [sys.executable, CHECK, build, "--root", root]
        for library in libraries:
            command += ["--library", library]
        done = subprocess.run(command, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class Check_Symbols(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as folder:
            objects = Objects(folder)
            for name, files, sourceless, libraries, code, lines, absent in CASES:
                with self.subTest(name):
                    got_code, output = run_check(objects, files, sourceless, libraries)
                    self.assertEqual(code, got_code, output)
                    for line in lines:
                        self.assertIn(line, output)
                    for text in absent:
                        self.assertNotIn(text, output)

    def test_an_empty_build_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "scripts/layers.txt", textwrap.dedent(FLOORS))
            done = subprocess.run([sys.executable, CHECK, os.path.join(root, "build"), "--root", root],
                                  capture_output=True, text=True)
            self.assertEqual(1, done.returncode, done.stdout + done.stderr)
            self.assertIn("no object of a source under src", done.stdout)


if __name__ == "__main__":
    unittest.main()
