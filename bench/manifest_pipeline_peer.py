#!/usr/bin/python3
"""The peer of the manifest pipeline benchmark, timed in the same run as our driver: PyYAML with
LibYAML (C loader and dumper), the way the other stacks of shared/bench/README.md were measured.
PASSES times: decode every document, apply the two edits, encode every document again (four-space
indentation, sorted keys); then every document of the last pass as compact JSON, one a line.

    manifest_pipeline_peer.py BUNDLE PASSES OUT.jsonl
"""
import base64
import json
import sys

import yaml


class Loader(yaml.CSafeLoader):
    """A plain `=` (YAML 1.1 'value' tag) reads as text, as the checker reads it."""


Loader.add_constructor("tag:yaml.org,2002:value", yaml.constructor.SafeConstructor.construct_yaml_str)


def edit(doc, n):
    name = doc.get("metadata", {}).get("name", "")
    if doc.get("kind") == "Secret" and "kube-prometheus-stack-grafana" in name:
        doc["data"]["admin-password"] = base64.b64encode(b"bench-pass-%d" % n).decode()
    if doc.get("kind") == "Deployment" and name == "sensor-api":
        doc["spec"]["template"]["spec"]["hostNetwork"] = True


def main():
    bundle, passes, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    text = open(bundle, encoding="utf-8").read()
    docs = []
    for n in range(1, passes + 1):
        docs = list(yaml.load_all(text, Loader=Loader))
        for d in docs:
            edit(d, n)
        text = yaml.dump_all(docs, Dumper=yaml.CSafeDumper, indent=4, sort_keys=True, allow_unicode=True,
                             default_flow_style=False, width=1 << 30)
    with open(out, "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps(d, separators=(",", ":"), ensure_ascii=False))
            f.write("\n")


if __name__ == "__main__":
    main()
