#!/usr/bin/env python3
"""The folder rules of src/server and src/libqel.

No folder holds more than 25 source files, and includes between folders run
one way: a file includes only its own folder and the folders before it. The
order is the layer list of src/server/CMakeLists.txt (KADU10SRV_LAYERS) with
the areas of a layer below, and the area list of src/libqel/CMakeLists.txt
(QEL_AREAS). A public header in include/QEL belongs to the area whose folder
holds its source file. Inside a folder, a unit named in UNITS_BELOW reaches
none of the headers named for it, through any chain of includes. Prints
each fault; exit status 1 when there is one.

Usage: check-folders.py [CHECKOUT]
"""
import pathlib
import re
import sys

MAX_FILES = 25
# The areas inside a server layer, lowest first; the layer's own folder lies
# below its areas.
SERVER_AREAS = {
    "db": ["record", "spool"],
    "access": ["groups", "logon", "users"],
    "inventory": ["volume", "site", "customer", "schedule", "barcode", "volumerequests"],
    "records": ["attributes", "catalog", "movement", "history", "files", "messages", "library"],
}
# Units (header and source) and the headers they must not reach: the rules
# of a transaction lie below the retry and commit roads that apply them, and
# write no session's reply.
UNITS_BELOW = {
    "src/server/db/KADU10DBTxnRules": [
        "src/server/db/KADU10DBRetry.h",
        "src/server/db/KADU10DBCommit.h",
        "src/server/request/KADU10Session.h",
    ],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".cc", ".h")


def cmake_list(path, name):
    m = re.search(r"set\(%s\s+([^)]*)\)" % name, path.read_text())
    if not m:
        sys.exit(f"{path}: no set({name} ...)")
    return m.group(1).split()


def server_ranks(src):
    layers = cmake_list(src / "CMakeLists.txt", "KADU10SRV_LAYERS")
    rank = {}
    for i, layer in enumerate(layers):
        rank[src / layer] = (i, -1)
        for j, area in enumerate(SERVER_AREAS.get(layer, [])):
            rank[src / layer / area] = (i, j)
    return rank


def qel_ranks(src, include):
    areas = cmake_list(src / "CMakeLists.txt", "QEL_AREAS")
    # dbenv is a library of its own that uses no other area.
    rank = {src / "dbenv": (-1,)}
    rank.update({src / a: (i,) for i, a in enumerate(areas)})
    # A public header takes the folder of its source: QELX.cc, else the
    # QELX*.cc files when they all lie in one folder.
    sources = [p for p in src.rglob("*.cc")]
    headers = {}
    for h in include.glob("*.h"):
        exact = [p.parent for p in sources if p.stem == h.stem]
        near = {p.parent for p in sources if p.stem.startswith(h.stem)}
        owner = exact[0] if exact else (near.pop() if len(near) == 1 else None)
        if owner is not None:
            headers[h] = owner
    return rank, headers


def resolve(f, name, bases):
    for base in [f.parent] + bases:
        target = (base / name).resolve()
        if target.is_file():
            return target
    return None


def unit_faults(root, bases):
    faults = []
    for unit, banned in UNITS_BELOW.items():
        banned = {(root / b).resolve() for b in banned}
        todo = [p for p in (root / (unit + ".h"), root / (unit + ".cc")) if p.is_file()]
        if not todo:
            faults.append(f"{unit}: no such unit")
        seen = set(todo)
        via = {}
        while todo:
            f = todo.pop()
            for name in INCLUDE.findall(f.read_text(errors="replace")):
                target = resolve(f, name, bases)
                if target is None or target in seen:
                    continue
                seen.add(target)
                via[target] = f
                todo.append(target)
        for target in sorted(seen & banned):
            chain = [target]
            while chain[-1] in via:
                chain.append(via[chain[-1]])
            path = " <- ".join(str(p.relative_to(root)) for p in chain)
            faults.append(f"{unit} reaches {target.relative_to(root)}: {path}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    server, qel = root / "src/server", root / "src/libqel"
    include = root / "include"
    faults = []

    for top in (server, qel):
        for folder in [top] + [d for d in top.rglob("*") if d.is_dir()]:
            n = sum(1 for p in folder.iterdir() if p.suffix in SOURCE)
            if n > MAX_FILES:
                faults.append(f"{folder.relative_to(root)}: {n} source files (at most {MAX_FILES})")

    srank = server_ranks(server)
    qrank, qheaders = qel_ranks(qel, include / "QEL")
    rank = {**srank, **qrank}

    def folder_of(path):
        """The ranked folder a file lies in (its deepest), or None."""
        if path in qheaders:
            return qheaders[path]
        for d in path.parents:
            if d in rank:
                return d
        return None

    files = [p for top in (server, qel) for p in top.rglob("*") if p.suffix in SOURCE]
    files += [p for p in (include / "QEL").glob("*.h")]
    for f in sorted(files):
        here = folder_of(f)
        if here is None:
            continue
        for name in INCLUDE.findall(f.read_text(errors="replace")):
            for base in (f.parent, server, qel, root / "src", include):
                target = (base / name).resolve()
                if target.is_file():
                    break
            else:
                continue
            there = folder_of(target)
            if there is None or there == here:
                continue
            # Only folders of one tree are ranked against each other.
            if (here in srank) != (there in srank):
                continue
            if rank[there] > rank[here]:
                faults.append(f"{f.relative_to(root)} includes {name}: "
                              f"{there.relative_to(root)} comes after {here.relative_to(root)}")
    faults += unit_faults(root, [f.parent for f in [server, qel]] + [server, qel, root / "src", include])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
