"""An OCI image archive of one directory, for a container runtime to import
without a registry: OCI_ARCHIVE ROOT_DIR NAME COMMAND...

The image's one layer is ROOT_DIR as it stands; COMMAND is its default
command (a pod's sandbox runs it).
"""
import hashlib
import io
import json
import sys
import tarfile


def blob(archive, data, media_type):
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    info = tarfile.TarInfo("blobs/sha256/" + digest[7:])
    info.size = len(data)
    archive.addfile(info, io.BytesIO(data))
    return {"mediaType": media_type, "digest": digest, "size": len(data)}


def main(out, root, name, command):
    layer = io.BytesIO()
    with tarfile.open(fileobj=layer, mode="w") as tar:
        tar.add(root, arcname=".")
    layer = layer.getvalue()
    with tarfile.open(out, "w") as archive:
        layer_blob = blob(archive, layer, "application/vnd.oci.image.layer.v1.tar")
        config = {"architecture": "amd64", "os": "linux", "config": {"Cmd": command, "Env": ["PATH=/bin"]},
                  "rootfs": {"type": "layers", "diff_ids": [layer_blob["digest"]]}}
        config_blob = blob(archive, json.dumps(config).encode(), "application/vnd.oci.image.config.v1+json")
        manifest = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                    "config": config_blob, "layers": [layer_blob]}
        manifest_blob = blob(archive, json.dumps(manifest).encode(), "application/vnd.oci.image.manifest.v1+json")
        manifest_blob["annotations"] = {"io.containerd.image.name": name,
                                        "org.opencontainers.image.ref.name": name}
        for file, value in (("index.json", {"schemaVersion": 2, "manifests": [manifest_blob]}),
                            ("oci-layout", {"imageLayoutVersion": "1.0.0"})):
            data = json.dumps(value).encode()
            info = tarfile.TarInfo(file)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
