#!/usr/bin/env python3
"""Fails when a library under src/ includes a header of a directory it may not.

The allowed sets come from the table "Directories and what may include what"
in ARCHITECTURE.md (column "may include"), so the document and the check
cannot drift apart. In that column a backticked directory name allows that
directory, "the above" / "everything above" every directory in the rows
above, "everything" every directory, "nothing of ours" none.

Inside src/nginx the sub-folders stand on floors, named lowest first in the
nginx row's "holds" cell ("floors, lowest first: `a` < `b` < ..."): a
sub-folder may include only the floors below its own, and a sub-folder the
order does not name fails too.

Usage: include_rules.py ROOT   (ROOT holds ARCHITECTURE.md and src/)
       include_rules.py --self-test
"""

import os
import re
import sys
import tempfile

TABLE_TITLE = "## Directories and what may include what"
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/([^"]*)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".in")

# Includes the table does not allow but the code has today; each entry is
# (directory, included directory, file relative to src/). Empty: the tree
# keeps the table. An entry here is a debt to pay, not a rule.
KNOWN_EXCEPTIONS = set()


class TableError(Exception):
    pass


def table_rows(text):
    """Returns [(directory, may-include cell)] in table order."""
    lines = text.splitlines()
    try:
        start = lines.index(TABLE_TITLE)
    except ValueError:
        raise TableError("no section '%s' in ARCHITECTURE.md" % TABLE_TITLE)
    rows, in_table = [], False
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3:
            raise TableError("row does not have three cells: %s" % line[:80])
        if cells[0] == "directory" or set(cells[0]) <= set("-: "):
            if cells[0] == "directory" and cells[2] != "may include":
                raise TableError("third column is not 'may include'")
            continue
        name = re.fullmatch(r"`([a-z_]+)`", cells[0])
        if not name:
            raise TableError("directory cell is not one name: %s" % cells[0])
        rows.append((name.group(1), cells[2]))
    if not rows:
        raise TableError("the table has no rows")
    return rows


def allowed_sets(text):
    """Maps each directory to the set of other directories it may include."""
    rows = table_rows(text)
    names = [n for n, _ in rows]
    allowed = {}
    for i, (name, cell) in enumerate(rows):
        # Text in parentheses narrows what is used, it does not add directories.
        head = re.sub(r"\([^)]*\)", "", cell).strip().lower()
        dirs = set(re.findall(r"`([a-z_]+)`", head))
        unknown = dirs - set(names)
        if unknown:
            raise TableError("%s: unknown directories %s" % (name, sorted(unknown)))
        words = re.sub(r"`[a-z_]+`", "", head)
        if "nothing of ours" in words:
            if dirs:
                raise TableError("%s: 'nothing of ours' with names" % name)
        elif "above" in words:
            dirs |= set(names[:i])
        elif "everything" in words:
            dirs |= set(names)
        elif not dirs:
            raise TableError("%s: cannot read '%s'" % (name, cell))
        dirs.discard(name)
        allowed[name] = dirs
    return allowed


def includes(src, directory):
    """Yields (path relative to src, line number, first component, header)."""
    base = os.path.join(src, directory)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames.sort()
        for filename in sorted(filenames):
            if not filename.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, filename)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE_RE.match(line)
                    if m:
                        yield rel, number, m.group(1), m.group(1) + "/" + m.group(2)


def check_directories(root):
    """Returns the list of forbidden includes as printable lines."""
    with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as f:
        allowed = allowed_sets(f.read())
    src = os.path.join(root, "src")
    present = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    problems = []
    for directory in present:
        if directory not in allowed:
            problems.append("src/%s: directory missing from the table in "
                            "ARCHITECTURE.md" % directory)
            continue
        for rel, number, target, header in includes(src, directory):
            if target == directory or target not in allowed:
                continue  # own headers, or not one of ours (e.g. "fmt/...")
            if target in allowed[directory]:
                continue
            if (directory, target, rel) in KNOWN_EXCEPTIONS:
                continue
            problems.append('src/%s:%d: includes "%s": %s may not include %s'
                            % (rel, number, header, directory, target))
    return problems


FLOORS_RE = re.compile(r"floors, lowest first:\s*((?:`[a-z_]+`\s*<\s*)*`[a-z_]+`)")


def nginx_floors(text):
    """The sub-folders of src/nginx, lowest floor first, from the nginx row."""
    table_rows(text)  # the table itself must read
    for line in text.splitlines():
        if not line.startswith("| `nginx` |"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        m = FLOORS_RE.search(cells[1])
        if not m:
            raise TableError("nginx: no 'floors, lowest first: ...' in its row")
        floors = re.findall(r"`([a-z_]+)`", m.group(1))
        if len(set(floors)) != len(floors):
            raise TableError("nginx: a floor is named twice")
        return floors
    return []


def check_nginx_floors(root):
    """Returns the includes from a lower nginx floor to a higher one."""
    src = os.path.join(root, "src")
    if not os.path.isdir(os.path.join(src, "nginx")):
        return []
    with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as f:
        floors = nginx_floors(f.read())
    level = {name: i for i, name in enumerate(floors)}
    problems = []
    for name in sorted(os.listdir(os.path.join(src, "nginx"))):
        if os.path.isdir(os.path.join(src, "nginx", name)) and name not in level:
            problems.append("src/nginx/%s: sub-folder missing from the nginx floors in "
                            "ARCHITECTURE.md" % name)
    for rel, number, target, header in includes(src, "nginx"):
        parts = rel.split(os.sep)
        hparts = header.split("/")
        if target != "nginx" or len(parts) < 3 or len(hparts) < 3:
            continue
        a, b = parts[1], hparts[1]
        if a == b or a not in level or b not in level:
            continue
        if level[b] > level[a]:
            problems.append('src/%s:%d: includes "%s": nginx/%s is below nginx/%s'
                            % (rel, number, header, a, b))
    return problems


def run(root):
    problems = check_directories(root) + check_nginx_floors(root)
    for p in problems:
        print(p)
    if problems:
        print("%d forbidden include(s); see the table in ARCHITECTURE.md" % len(problems))
        return 1
    print("include rules: ok")
    return 0


SELF_TEST_TABLE = """# Architecture

## Directories and what may include what

| directory | holds | may include |
|---|---|---|
| `platform` | base | nothing of ours |
| `util` | helpers | `platform` |
| `agent` | engine | the above |
| `nginx` | target; floors, lowest first: `parse` < `discovery` | the above and `agent` |
| `iis` | target | `agent`, `util` (not `nginx`) |

## Next
"""


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    allowed = allowed_sets(SELF_TEST_TABLE)
    expected = {"platform": set(), "util": {"platform"},
                "agent": {"platform", "util"},
                "nginx": {"platform", "util", "agent"},
                "iis": {"agent", "util"}}
    assert allowed == expected, allowed
    with tempfile.TemporaryDirectory() as root:
        write(root, "ARCHITECTURE.md", SELF_TEST_TABLE)
        write(root, "src/platform/error.h", '#include <string>\n')
        write(root, "src/util/log.h", '#include "platform/error.h"\n#include "fmt/core.h"\n')
        write(root, "src/agent/road.cpp", '#include "agent/road.h"\n#include "util/log.h"\n')
        write(root, "src/nginx/parse/p.h", '#include "util/log.h"\n')
        write(root, "src/nginx/discovery/d.h", '#include "nginx/parse/p.h"\n')
        write(root, "src/nginx/operations.cpp", '#include "nginx/discovery/d.h"\n')
        write(root, "src/iis/ok.cpp", '#include "agent/road.h"\n')
        assert check_directories(root) == [], check_directories(root)
        assert check_nginx_floors(root) == [], check_nginx_floors(root)
        # A lower floor that includes a higher one fails, naming file and line.
        write(root, "src/nginx/parse/up.cpp", '#include "nginx/discovery/d.h"\n')
        floors = check_nginx_floors(root)
        assert floors == ['src/nginx/parse/up.cpp:1: includes "nginx/discovery/d.h": '
                          'nginx/parse is below nginx/discovery'], floors
        assert run(root) == 1
        os.remove(os.path.join(root, "src/nginx/parse/up.cpp"))
        # So does a sub-folder on no floor.
        write(root, "src/nginx/extra/e.h", '#include "nginx/parse/p.h"\n')
        assert check_nginx_floors(root) == ["src/nginx/extra: sub-folder missing from "
                                            "the nginx floors in ARCHITECTURE.md"]
        os.remove(os.path.join(root, "src/nginx/extra/e.h"))
        os.rmdir(os.path.join(root, "src/nginx/extra"))
        assert run(root) == 0
        # One forbidden include must fail, naming file, line and header.
        write(root, "src/iis/bad.cpp", '// x\n#include "nginx/parse/p.h"\n')
        problems = check_directories(root)
        assert problems == ['src/iis/bad.cpp:2: includes "nginx/parse/p.h": '
                            'iis may not include nginx'], problems
        assert run(root) == 1
        # A directory the table does not name fails too.
        os.remove(os.path.join(root, "src/iis/bad.cpp"))
        write(root, "src/extra/x.h", '#include "util/log.h"\n')
        assert len(check_directories(root)) == 1
    assert nginx_floors(SELF_TEST_TABLE) == ["parse", "discovery"]
    try:
        nginx_floors(SELF_TEST_TABLE.replace("floors, lowest first", "floors"))
    except TableError:
        pass
    else:
        raise AssertionError("an nginx row without floors was accepted")
    try:
        allowed_sets(SELF_TEST_TABLE.replace("`agent`, `util`", "`agnt`"))
    except TableError:
        pass
    else:
        raise AssertionError("an unknown directory name was accepted")
    print("self-test: ok")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    try:
        return run(argv[1])
    except TableError as e:
        print("ARCHITECTURE.md: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
