"""Helpers of the plugin utility tests: in-memory tar archives."""
import io
import tarfile


def tar_bytes(entries, mode="w:gz"):
    """A tar archive in memory. `entries` maps a member name to bytes (a file), None (a
    directory) or a TarInfo whose name is replaced by the key (links, devices, FIFOs)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tar:
        for name, content in entries.items():
            if content is None:
                info = tarfile.TarInfo(name)
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            elif isinstance(content, tarfile.TarInfo):
                content.name = name
                tar.addfile(content)
            else:
                info = tarfile.TarInfo(name)
                info.size = len(content)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def special(kind, linkname=""):
    """A TarInfo of a link, device or FIFO member."""
    info = tarfile.TarInfo("x")
    info.type = kind
    info.linkname = linkname
    return info
