#!/usr/bin/env python3
"""The floor check on small trees of its own: what passes, and what fails with which includes named."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# Three floors: loose files at the bottom (nodes by their stems, one of them inside the top's folder), two
# folders side by side, one on top with a loose file of src beside it.
FLOORS = """
roots: src
bottom: src/state src/top/low
middle: src/left src/right src/third
top: src/top src/room
"""

CLEAN = {
    "src/state.h": "",
    "src/state.cpp": '#include "src/state.h"\n',
    "src/left/a.h": '#include "src/state.h"\n',
    "src/left/a.cpp": '#include "src/left/a.h"\n#include "src/right/b.h"\n#include <vector>\n',
    "src/right/b.h": '#include "src/state.h"\n#include "src/third/c.h"\n',
    "src/third/c.h": "",
    "src/top/t.cpp": '#include "src/left/a.h"\n#include "src/right/b.h"\n#include "outside/lib.h"\n',
}


def tree(**changes):
    files = dict(CLEAN)
    files.update(changes)
    return files


CASES = [
    # (name, files, known list, expected exit code, lines the output must hold)
    ("a clean tree passes", CLEAN, "", 0, ["check-layers: 7 files, 5 folders, 0 known upward includes left"]),
    ("two folders of a floor that include each other",
     tree(**{"src/right/b.cpp": '#include "src/right/b.h"\n\n#include "src/left/a.h"\n'}), "", 1,
     ["src/left and src/right include each other:",
      "    src/left/a.cpp:2 -> src/right/b.h",
      "    src/right/b.cpp:3 -> src/left/a.h"]),
    ("a circle of three",
     tree(**{"src/third/c.cpp": '#include "src/left/a.h"\n'}), "", 1,
     ["circle src/left -> src/right -> src/third -> src/left:",
      "    src/left/a.cpp:2 -> src/right/b.h",
      "    src/right/b.h:2 -> src/third/c.h",
      "    src/third/c.cpp:1 -> src/left/a.h"]),
    ("an include that points up",
     tree(**{"src/state.cpp": '#include "src/state.h"\n#include "src/top/t.h"\n', "src/top/t.h": ""}), "", 1,
     ["src/state (floor bottom) includes src/top, which stands above it on floor top:",
      "    src/state.cpp:2 -> src/top/t.h"]),
    ("an include in angle brackets of a file of the tree that points up",
     tree(**{"src/state.cpp": '#include "src/state.h"\n# include <src/top/t.h>\n', "src/top/t.h": ""}), "", 1,
     ["src/state (floor bottom) includes src/top, which stands above it on floor top:",
      "    src/state.cpp:2 -> src/top/t.h"]),
    # The compiler looks for <...> on the include path only: a path that names a file of the tree only from
    # the includer's folder is some library's header, like <vector>.
    ("an include in angle brackets that names no file of the tree",
     tree(**{"src/state.cpp": '#include "src/state.h"\n#include <top/t.h>\n', "src/top/t.h": ""}), "", 0,
     ["check-layers: 8 files, 5 folders"]),
    ("a pair across floors names its upward include and counts the others",
     tree(**{"src/state.cpp": '#include "src/state.h"\n#include "src/left/a.h"\n'}), "", 1,
     ["src/state (floor bottom) includes src/left, which stands above it on floor middle:",
      "src/left and src/state include each other:",
      "    src/left -> src/state: 1 includes pointing down",
      "    src/state.cpp:2 -> src/left/a.h"]),
    # Every include points down a floor, yet the folders src/left and src/top include each other, because
    # src/top/low stands below its folder.
    ("a file on another floor than its folder makes two folders include each other",
     tree(**{"src/top/low.h": "", "src/left/a.h": '#include "src/state.h"\n#include "src/top/low.h"\n'}), "", 1,
     ["the folders src/left and src/top include each other: give the file that stands on another floor than "
      "its folder a folder of its own:",
      "    src/left/a.h:2 -> src/top/low.h",
      "    src/top/t.cpp:1 -> src/left/a.h"]),
    # A folder's loose files may stand on floors around its subfolders.
    ("a folder's loose file and a folder inside it include each other",
     tree(**{"src/room.h": '#include "src/left/a.h"\n'}), "", 0, ["check-layers: 8 files, 6 folders"]),
    ("a listed upward include passes",
     tree(**{"src/state.cpp": '#include "src/state.h"\n#include "src/top/t.h"\n', "src/top/t.h": ""}),
     "# known\nsrc/state.cpp -> src/top/t.h\n", 0, ["1 known upward includes left"]),
    ("a listed include that is gone", CLEAN, "\nsrc/state.cpp -> src/top/t.h\n", 1,
     ["scripts/layers-known-upward.txt:2: src/state.cpp no longer includes src/top/t.h: remove it from the list"]),
    ("a listed include that points down", CLEAN, "src/top/t.cpp -> src/left/a.h\n", 1,
     ["scripts/layers-known-upward.txt:1: src/top/t.cpp -> src/left/a.h no longer points up or sideways: "
      "remove it from the list"]),
    ("a folder without a floor", tree(**{"src/new/n.cpp": ""}), "", 1,
     ["src/new/n.cpp stands on no floor: give its folder a floor in scripts/layers.txt"]),
]


def run_check(files, known):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "scripts"))
        with open(os.path.join(root, "scripts", "layers.txt"), "w") as out:
            out.write(textwrap.dedent(FLOORS))
        if known:
            with open(os.path.join(root, "scripts", "layers-known-upward.txt"), "w") as out:
                out.write(known)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class Check_Layers(unittest.TestCase):
    def test_cases(self):
        for name, files, known, code, lines in CASES:
            with self.subTest(name):
                got_code, output = run_check(files, known)
                self.assertEqual(code, got_code, output)
                for line in lines:
                    self.assertIn(line, output)

    def test_a_pair_names_no_include_of_other_folders(self):
        # The failure lists the offending includes only, not every include of the two folders.
        _, output = run_check(tree(**{"src/right/b.cpp": '#include "src/left/a.h"\n'}), "")
        self.assertNotIn("src/top/t.cpp", output)
        self.assertNotIn("src/state.h", output)

    def test_a_pair_of_nodes_is_not_named_again_as_folders(self):
        code, output = run_check(tree(**{"src/right/b.cpp": '#include "src/left/a.h"\n'}), "")
        self.assertEqual(1, code, output)
        self.assertIn("src/left and src/right include each other:", output)
        self.assertNotIn("the folders", output)


if __name__ == "__main__":
    unittest.main()
