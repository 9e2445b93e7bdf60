#!/usr/bin/env python3
"""Writes a small image archive in `docker save` form, as K3s's images directory holds them.

    make_image_archive.py OUT.tar REF [REF...]

Each reference gets its own one-layer image (a single file naming the reference), so every image has
its own digest. Compress the result with zstd for a .tar.zst archive.
"""

import hashlib
import io
import json
import sys
import tarfile


def add(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 0
    tar.addfile(info, io.BytesIO(data))


def layer_for(ref):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        add(t, "etc/image-name", (ref + "\n").encode())
    return buf.getvalue()


def main():
    out, refs = sys.argv[1], sys.argv[2:]
    manifest = []
    with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as tar:
        for ref in refs:
            layer = layer_for(ref)
            diff_id = hashlib.sha256(layer).hexdigest()
            config = json.dumps({
                "architecture": "amd64", "os": "linux", "config": {"Cmd": ["/bin/true"]},
                "rootfs": {"type": "layers", "diff_ids": [f"sha256:{diff_id}"]},
                "history": [{"created_by": f"make_image_archive.py {ref}"}]}, sort_keys=True).encode()
            config_name = hashlib.sha256(config).hexdigest() + ".json"
            add(tar, f"{diff_id}/layer.tar", layer)
            add(tar, config_name, config)
            manifest.append({"Config": config_name, "RepoTags": [ref], "Layers": [f"{diff_id}/layer.tar"]})
        add(tar, "manifest.json", json.dumps(manifest).encode())


if __name__ == "__main__":
    main()
