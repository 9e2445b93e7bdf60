#!/usr/bin/env python3
"""Joins the manifest bundle sources into the two variants the tool embeds.

    join.py --registry HOST --images LIST --out-dir DIR

Sources: every *.yaml under common/ (the Sensor itself), then k3s/ (ingress controller) or
rke2/ (local-path provisioner), files in path order, documents in file order, each document
separated by a line holding exactly `---`. A variant holds the common documents and its
add-on set, grouped by kind in the order manifest application needs (namespaces and
definitions first, admission webhooks last); within a kind the source order is kept.

Written: DIR/bundle-k3s.yaml and DIR/bundle-rke2.yaml (left alone when unchanged, so the
program is not relinked for nothing), which the build embeds. The build fails on a document without apiVersion, kind or metadata.name,
a kind outside the order, a repeated object, or an image of the product's repository that
the image list (LIST, @SW_DEFAULT_REGISTRY@ for the host) does not hold. Sources name the
registry as registry.sablewire.example; it becomes HOST in the variants.
"""
import argparse
import os
import re
import sys

KIND_ORDER = [
    "Namespace", "StorageClass", "CustomResourceDefinition", "ServiceAccount", "Role", "ClusterRole",
    "RoleBinding", "ClusterRoleBinding", "ConfigMap", "Secret", "Service", "PersistentVolumeClaim",
    "Deployment", "CronJob", "DaemonSet", "Job", "EndpointSlice", "Prometheus", "PrometheusRule",
    "ServiceMonitor", "Ingress", "IngressClass", "MutatingWebhookConfiguration",
    "ValidatingWebhookConfiguration",
]
SOURCE_REGISTRY = "registry.sablewire.example"
PRODUCT_REPO = "/sablewire/engineering/velmora/"


class SourceError(Exception):
    pass


def top_level(doc, key):
    m = re.search(rf"^{key}:[ \t]*(\S.*?)?[ \t]*$", doc, re.M)
    return m.group(1) if m else None


def metadata_field(doc, key):
    """metadata.KEY of a block-style document (the two-space indentation the sources use)."""
    m = re.search(r"^metadata:[ \t]*\n((?:(?:[ \t]+.*|[ \t]*#.*|)\n)*)", doc, re.M)
    if not m:
        return None
    f = re.search(rf"^  {key}:[ \t]*(\S+)[ \t]*$", m.group(1), re.M)
    return f.group(1).strip("\"'") if f else None


def documents(path, root):
    """The documents of one source file, leading comment lines dropped."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    rel = os.path.relpath(path, root)
    out = []
    for i, part in enumerate(re.split(r"^---[ \t]*\n", text, flags=re.M)):
        lines = part.split("\n")
        while lines and (lines[0].startswith("#") or not lines[0].strip()):
            lines.pop(0)
        doc = "\n".join(lines).rstrip("\n")
        if not doc:
            if i == 0:
                continue
            raise SourceError(f"{rel}: document {i + 1} is empty")
        doc += "\n"
        kind, api = top_level(doc, "kind"), top_level(doc, "apiVersion")
        name, ns = metadata_field(doc, "name"), metadata_field(doc, "namespace")
        where = f"{rel}: document {i + 1}"
        if not kind or not api or not name:
            raise SourceError(f"{where}: needs apiVersion, kind and metadata.name")
        if kind not in KIND_ORDER:
            raise SourceError(f"{where}: kind {kind} has no place in the apply order")
        out.append({"kind": kind, "key": (kind, ns or "", name), "text": doc, "where": where})
    return out


def sources(root, sub):
    paths = []
    for d, _, files in os.walk(os.path.join(root, sub)):
        paths += [os.path.join(d, f) for f in files if f.endswith(".yaml")]
    docs = []
    for p in sorted(paths):
        docs += documents(p, root)
    return docs


def variant(common, addons, allowed):
    seen = {}
    for d in common + addons:
        if d["key"] in seen:
            raise SourceError(f"{d['where']}: {'/'.join(d['key'])} is already defined in {seen[d['key']]}")
        seen[d["key"]] = d["where"]
        for ref in re.findall(re.escape(SOURCE_REGISTRY) + r"(" + re.escape(PRODUCT_REPO) + r"[^\s\"',]+)", d["text"]):
            if ref not in allowed:
                raise SourceError(f"{d['where']}: image {SOURCE_REGISTRY}{ref} is not on the Sensor image list")
    ordered = sorted(common + addons, key=lambda d: KIND_ORDER.index(d["kind"]))  # stable: source order kept
    return "---\n".join(d["text"] for d in ordered)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--out-dir", required=True)
    args = ap.parse_args()
    root = os.path.dirname(os.path.abspath(__file__))
    with open(args.images, encoding="utf-8") as f:
        allowed = {line.strip().replace("@SW_DEFAULT_REGISTRY@", "", 1) for line in f if line.strip()}
    try:
        common = sources(root, "common")
        texts = {v: variant(common, sources(root, v), allowed) for v in ("k3s", "rke2")}
    except SourceError as e:
        print(f"join.py: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    for v, text in texts.items():
        text = text.replace(SOURCE_REGISTRY + "/", args.registry + "/")
        path = os.path.join(args.out_dir, f"bundle-{v}.yaml")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
