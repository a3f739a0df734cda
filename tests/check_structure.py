#!/usr/bin/env python3
"""The shape of the Java side, read from its classes with jdeps: the module
exports the API package alone; no internal class uses the API package; no
two classes (nested ones counted with their file's) use each other both
ways; the internal packages form no cycle; and each of the files that
more than one reader could parse is read by one class alone.
   tests/check_structure.py JDEPS THIN_JAR"""
import collections
import subprocess
import sys
import zipfile

jdeps, jar = sys.argv[1:3]
API = "io.quelt.management.amd"
INTERNAL = API + ".internal."
failures = []

describe = subprocess.run([jdeps.replace("jdeps", "jar"), "--describe-module", "--file", jar],
                          capture_output=True, text=True, check=True).stdout
exports = sorted(line.split()[1] for line in describe.splitlines() if line.startswith("exports "))
if exports != [API]:
    failures.append(f"the module exports {exports}, not [{API}] alone")

out = subprocess.run([jdeps, "-verbose:class", "-filter:none", "--multi-release", "17", jar],
                     capture_output=True, text=True, check=True).stdout
edges = set()
for line in out.splitlines():
    parts = line.split()
    if len(parts) >= 3 and parts[1] == "->" and parts[2].startswith(API):
        a, b = (p.split("$")[0] for p in (parts[0], parts[2]))
        if a != b:
            edges.add((a, b))
if not edges:
    failures.append("jdeps gave no dependencies of the jar's classes")
for a, b in sorted(edges):
    if a < b and (b, a) in edges:
        failures.append(f"{a} and {b} use each other")
    if a.startswith(INTERNAL) and not b.startswith(INTERNAL):
        failures.append(f"{a} uses the API's {b}")

package = lambda name: name.rsplit(".", 1)[0]
graph = collections.defaultdict(set)
for a, b in edges:
    if package(a) != package(b) and a.startswith(INTERNAL) and b.startswith(INTERNAL):
        graph[package(a)].add(package(b))
state = {}


def visit(node, path):
    state[node] = "open"
    for next_node in sorted(graph[node]):
        if state.get(next_node) == "open":
            failures.append("the internal packages form a cycle: " + " -> ".join(path + [node, next_node]))
        elif next_node not in state:
            visit(next_node, path + [node])
    state[node] = "done"


for node in sorted(graph):
    if node not in state:
        visit(node, [])

# One reader of each such file: its name is a constant of one class alone.
ONE_READER = [b"/proc/self/mountinfo", b"/proc/self/status"]
with zipfile.ZipFile(jar) as classes:
    names = [name for name in classes.namelist() if name.endswith(".class")]
    count = len(names)
    for path in ONE_READER:
        readers = sorted({name.split("$")[0] for name in names if path in classes.read(name)})
        if len(readers) > 1:
            failures.append(f"{path.decode()} is read by {len(readers)} classes: {', '.join(readers)}")
for failure in failures:
    print("FAIL:", failure)
print(f"{count} classes, {len(edges)} uses between them, {len(graph)} internal packages:"
      f" {'structure ok' if not failures else 'structure broken'}")
sys.exit(1 if failures else 0)
