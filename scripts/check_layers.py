#!/usr/bin/env python3
"""Fails when a library source includes a file of a higher layer, when the
includes among the framework's files make a circle, or when an installed
header includes one that is not installed.

    scripts/check_layers.py [ROOT]

Layers, lowest first (each folder's README.md says what it holds):
  0 framework/          host-framework stand-ins and the socket layer
  1 framework/device/   the gathering device, its driver, pool, handed output
  2 framework/engine/   the event engine
  3 IPC/, IPC/reactor/, IPC/service/
                        the library proper: transmissions, the reactor
                        binding, the front door
  4 python/             the Python binding, an application of the
                        public headers
A file may include files of its own layer and of the layers below; the
binding may include only installed headers. The
public headers of the device and the engine stay in framework/ (their
installed include paths) and count as files of their layers. The IPC
folders count as one layer here: sources that must keep their path in IPC/
(their records carry it) use the reactor's and the front door's internals,
so an order among them belongs in FOLDERS once those folders state one.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

# Public faces kept in framework/ for their include paths.
FACES = {
    "framework/Com_GatheringDevice.h": 1,
    "framework/Vsk_EventLoop.h": 2,
}
FOLDERS = [  # longest prefix first
    ("framework/device/", 1),
    ("framework/engine/", 2),
    ("framework/", 0),
    ("IPC/", 3),
    ("python/", 4),
]
NAMES = {0: "framework", 1: "device", 2: "engine", 3: "IPC", 4: "python"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(path):
    if path in FACES:
        return FACES[path]
    for prefix, rank in FOLDERS:
        if path.startswith(prefix):
            return rank
    return None


def sources():
    for top in ("framework", "IPC", "python"):
        for base, _, files in os.walk(os.path.join(ROOT, top)):
            for f in sorted(files):
                if f.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(base, f), ROOT)


def installed_framework_headers():
    text = open(os.path.join(ROOT, "framework", "CMakeLists.txt")).read()
    m = re.search(r"set\(VSK_FRAMEWORK_PUBLIC\s+([^)]*)\)", text)
    return {"framework/%s.h" % n for n in m.group(1).split()} if m else set()


def installed_ipc_headers():
    """IPC/ headers the install copies (IPC/CMakeLists.txt): classes with a
    source, headers without one, the TLS configuration, the version."""
    text = open(os.path.join(ROOT, "IPC", "CMakeLists.txt")).read()
    names = set()
    for var in ("IPC_CLASSES", "IPC_ACE_CLASSES"):
        m = re.search(r"set\(%s\s+([^)]*)\)" % var, text)
        names |= {"IPC/%s.h" % n for n in m.group(1).split()} if m else set()
    m = re.search(r"set\(IPC_HEADERS\s+([^)]*)\)", text)
    names |= {"IPC/%s" % n for n in m.group(1).split()} if m else set()
    return names | {"IPC/tls/IPC_TlsConfig.h", "IPC/IPC_Version.h"}


def main():
    failures = []
    graph = {}
    for path in sources():
        text = open(os.path.join(ROOT, path), encoding="utf-8").read()
        includes = [i for i in INCLUDE.findall(text) if layer(i) is not None]
        graph[path] = includes
        mine = layer(path)
        for inc in includes:
            if layer(inc) > mine:
                failures.append("%s (%s) includes %s (%s): an include pointing up a layer"
                                % (path, NAMES[mine], inc, NAMES[layer(inc)]))
    public = installed_framework_headers()
    installed_ipc = installed_ipc_headers()
    for path in graph:
        if path.startswith("python/"):
            for inc in graph[path]:
                if not inc.startswith("python/") and inc not in public and inc not in installed_ipc:
                    failures.append("%s (python) includes %s, which is not installed" % (path, inc))
    for path in sorted(public):
        for inc in graph.get(path, []):
            if inc.startswith("framework/") and inc not in public:
                failures.append("%s is installed and includes %s, which is not" % (path, inc))

    # Circles among the framework's files (engine, device, socket layer).
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if not nxt.startswith("framework/") or nxt not in graph:
                continue
            if state.get(nxt) == 1:
                circle = stack[stack.index(nxt):] + [nxt]
                failures.append("circle of includes: " + " -> ".join(circle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node.startswith("framework/") and node not in state:
            visit(node)

    for f in failures:
        print("layers: " + f, file=sys.stderr)
    if failures:
        return 1
    print("layers: %d files, every include points down or within its layer" % len(graph))
    return 0


if __name__ == "__main__":
    sys.exit(main())
