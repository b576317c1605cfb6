"""The floor table of the code (scripts/layers.txt), as scripts/check-layers and scripts/check-symbols read it.

A node is a folder (or, for loose files, a file stem) named in the table: its lines name the floors from
the bottom up, each with the nodes that stand on it, and a `roots:` line names the folders that are checked.
Every source file under the checked roots belongs to the node with the longest matching name. Both checks
read the table and place files through this module, so a file stands on the same floor for the includes
it makes and for the symbols its object refers to.
"""

import os

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")


def read_floors(path):
    """Returns (roots, floors): the checked roots and a list of (floor name, [nodes]) from the bottom."""
    roots, floors, seen = [], [], {}
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            head, _, rest = line.partition(":")
            if not rest.strip():
                raise SystemExit("%s:%d: expected '<floor>: <node> ...' or 'roots: <folder> ...'" % (path, number))
            names = rest.split()
            if head.strip() == "roots":
                roots.extend(name.rstrip("/") for name in names)
                continue
            for name in names:
                name = name.rstrip("/")
                if name in seen:
                    raise SystemExit("%s:%d: %s already stands on floor %s" % (path, number, name, seen[name]))
                seen[name] = head.strip()
            floors.append((head.strip(), [name.rstrip("/") for name in names]))
    if not roots:
        raise SystemExit("%s: no 'roots:' line names the folders to check" % path)
    return roots, floors


class Floor_Table:
    """The table of a source tree: its roots, each node's floor (a number from 0 at the bottom) and name."""

    def __init__(self, root):
        self.path = os.path.join(root, "scripts", "layers.txt")
        self.roots, self.floors = read_floors(self.path)
        self.level = {}
        self.floor_name = {}
        for level, (floor, names) in enumerate(self.floors):
            for name in names:
                self.level[name] = level
                self.floor_name[name] = floor

    def node_of(self, path):
        """The node of a repository path (see node_of), or None for a file that stands on no floor."""
        return node_of(path, self.level)

    def under_roots(self, path):
        return any(path.startswith(top + "/") for top in self.roots)


def node_of(path, nodes):
    """The longest node name that is the file's folder (or a folder above it) or the file's own stem."""
    stem = os.path.splitext(path)[0]
    best = None
    for node in nodes:
        if path.startswith(node + "/") or stem == node:
            if best is None or len(node) > len(best):
                best = node
    return best
