#!/usr/bin/python3
"""What the built bundle declares, read from its Turtle with sordi (N-Triples out): the plugin's
URI, the control ports and the factory presets. The scripts and tests take them from here
rather than writing them down again.

    python3 -m grunhaldtools.bundle_info BUNDLE_DIR WHAT
      uri        the plugin's URI
      presets    one line per preset: slug, label, -c arguments
      controls   one line per control: index symbol min max default
      project    name, summary, homepage, maintainer: one per line
"""

import os
import re
import subprocess
import sys
from collections import defaultdict

LV2 = "http://lv2plug.in/ns/lv2core#"
PSET = "http://lv2plug.in/ns/ext/presets#"
RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"
DOAP = "http://usefulinc.com/ns/doap#"
FOAF = "http://xmlns.com/foaf/0.1/"

_TRIPLE = re.compile(r'^(\S+) (\S+) (.*) \.$')
_LITERAL = re.compile(r'^"((?:[^"\\]|\\.)*)"(?:\^\^<[^>]*>|@[\w-]+)?$')
_ESCAPE = re.compile(r'\\(u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|.)')
_ESCAPED = {"t": "\t", "b": "\b", "n": "\n", "r": "\r", "f": "\f"}


def _unescape(m):
    e = m.group(1)
    return chr(int(e[1:], 16)) if len(e) > 1 else _ESCAPED.get(e, e)


def _term(text):
    """An N-Triples URI or literal as a Python string (a literal's datatype is dropped)."""
    if text.startswith("<") and text.endswith(">"):
        return text[1:-1]
    m = _LITERAL.match(text)
    if m:
        return _ESCAPE.sub(_unescape, m.group(1))
    raise ValueError(f"unexpected N-Triples term {text!r}")


def graph(path):
    """The triples of one Turtle file as {subject: {predicate: [objects]}}."""
    path = os.path.abspath(path)  # relative URIs in the file resolve against its file: URI
    out = subprocess.run(["sordi", "-o", "ntriples", path, "file://" + path],
                         capture_output=True, text=True, check=True).stdout
    g = defaultdict(lambda: defaultdict(list))
    for line in out.splitlines():
        m = _TRIPLE.match(line.strip())
        if m:
            # Blank node labels are local to a file: qualify them so that files can be merged.
            s, p, o = (path + t if t.startswith("_:") else _term(t) for t in m.groups())
            g[s][p].append(o)
    return g


def plugin_uri(bundle):
    """The URI of the plugin that the bundle's manifest announces."""
    manifest = graph(os.path.join(bundle, "manifest.ttl"))
    uris = [s for s, props in manifest.items() if LV2 + "Plugin" in props.get(RDF_TYPE, [])]
    if len(uris) != 1:
        raise ValueError(f"{bundle}: the manifest announces {len(uris)} plugins, not one")
    return uris[0]


def controls(bundle):
    """[(index, symbol, minimum, maximum, default)] of the control input ports, by index."""
    g = graph(os.path.join(bundle, "grunhald.ttl"))
    rows = []
    for props in g.values():
        if LV2 + "ControlPort" in props.get(RDF_TYPE, []):
            rows.append((int(props[LV2 + "index"][0]), props[LV2 + "symbol"][0],
                         float(props[LV2 + "minimum"][0]), float(props[LV2 + "maximum"][0]),
                         float(props[LV2 + "default"][0])))
    return sorted(rows)


def project(bundle):
    """The plugin's name, short description and comment, and its project's homepage and
    maintainer ("Name <address>"), as the plugin's description declares them."""
    uri = plugin_uri(bundle)
    g = graph(os.path.join(bundle, "grunhald.ttl"))
    plugin = g[uri]
    proj = g[plugin[LV2 + "project"][0]]
    maintainer = g[proj[DOAP + "maintainer"][0]]
    mbox = maintainer[FOAF + "mbox"][0]
    return {
        "name": plugin[DOAP + "name"][0],
        "shortdesc": plugin[DOAP + "shortdesc"][0],
        "comment": plugin[RDFS + "comment"][0],
        "homepage": proj[DOAP + "homepage"][0],
        "maintainer": f"{maintainer[FOAF + 'name'][0]} <{mbox.removeprefix('mailto:')}>",
    }


def presets(bundle):
    """[{uri, slug, label, comment, values: {symbol: value}}] in the order of the manifest."""
    manifest = graph(os.path.join(bundle, "manifest.ttl"))
    uris = [s for s, props in manifest.items() if PSET + "Preset" in props.get(RDF_TYPE, [])]
    # sordi sorts its output; list the presets in the order the manifest's text names them.
    with open(os.path.join(bundle, "manifest.ttl"), encoding="utf-8") as f:
        text = f.read()

    prefixes = re.findall(r"@prefix\s+([\w-]*):\s*<([^>]*)>", text)

    def position(uri):
        # Written in full, or as a prefixed name (preset:clean).
        names = ["<" + uri + ">"] + [p + ":" + uri[len(ns):] for p, ns in prefixes
                                     if uri.startswith(ns) and len(uri) > len(ns)]
        found = [m.start() for name in names
                 for m in re.finditer(r"(?:^|\s)" + re.escape(name) + r"(?=[\s;,.])", text)]
        return min(found, default=len(text))

    uris.sort(key=position)
    files = {f for s in uris for f in manifest[s].get(RDFS + "seeAlso", [])}
    g = defaultdict(lambda: defaultdict(list))
    for f in sorted(files):
        path = f[len("file://"):] if f.startswith("file://") else os.path.join(bundle, f)
        for s, props in graph(path).items():
            for p, objs in props.items():
                g[s][p].extend(objs)
    result = []
    for uri in uris:
        props = g[uri]
        values = {}
        for port in props.get(LV2 + "port", []):
            values[g[port][LV2 + "symbol"][0]] = float(g[port][PSET + "value"][0])
        result.append({
            "uri": uri,
            "slug": uri.rsplit("#", 1)[-1],
            "label": props.get(RDFS + "label", [""])[0],
            "comment": props.get(RDFS + "comment", [""])[0],
            "values": values,
        })
    return result


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("uri", "presets", "controls", "project"):
        sys.exit(__doc__)
    bundle, what = sys.argv[1], sys.argv[2]
    if what == "uri":
        print(plugin_uri(bundle))
    elif what == "project":
        for key, value in project(bundle).items():
            print(f"{key}: {value}")
    elif what == "controls":
        for row in controls(bundle):
            print(*row)
    else:
        for p in presets(bundle):
            args = " ".join(f"-c {sym} {val:g}" for sym, val in p["values"].items())
            print(f"{p['slug']}\t{p['label']}\t{args}")


if __name__ == "__main__":
    main()
