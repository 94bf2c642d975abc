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


def chained_headers(count):
    """A gzip tar archive whose one file "a.txt" follows `count` pax extended headers, each
    followed by the next (the tar reader reads such a chain by recursion)."""
    import gzip

    record = b"13 comment=x\n"
    pax = tarfile.TarInfo("././@PaxHeader")
    pax.type, pax.size = tarfile.XHDTYPE, len(record)
    chain = (pax.tobuf(tarfile.USTAR_FORMAT) + record.ljust(512, b"\0")) * count
    info = tarfile.TarInfo("a.txt")
    info.size = 1
    return gzip.compress(chain + info.tobuf(tarfile.USTAR_FORMAT) + b"x".ljust(512, b"\0") + b"\0" * 1024)


def build_wheel(folder, name, version, modules):
    """Writes a minimal pure-Python wheel of `modules` (file name -> text) into `folder`; returns its path."""
    import base64
    import hashlib
    import zipfile

    dist = f"{name}-{version}.dist-info"
    files = dict(modules)
    files[f"{dist}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    files[f"{dist}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    record.append(f"{dist}/RECORD,,")
    files[f"{dist}/RECORD"] = "\n".join(record) + "\n"
    wheel = f"{folder}/{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as zf:
        for path, text in files.items():
            zf.writestr(path, text)
    return wheel


def long_link_chain(escape_member=True, deep_below_links=True):
    """A chain of symlink members whose resolved path is longer than PATH_MAX: the link "escape"
    names "<16 linked steps>/<deep link>/..", and the deep link climbs 16 folders, so "escape"
    leads to the destination's parent. With `escape_member`, "escape/outside.txt" is written
    through it. The deep link is a member below the linked steps (`deep_below_links`) or sits at
    its real, long path, so that only link targets pass through links."""
    entries = {}
    comp, steps, path = "d" * 247, "abcdefghijklmnop", ""
    for step in steps:
        entries[f"{path}{comp}"] = None
        entries[f"{path}{step}"] = special(tarfile.SYMTYPE, comp)
        path = f"{path}{comp}/"
    deep = "/".join(steps) + "/" + "l" * 254
    entries[deep if deep_below_links else path + "l" * 254] = special(tarfile.SYMTYPE, "/".join([".."] * 16))
    entries["escape"] = special(tarfile.SYMTYPE, deep + "/..")
    if escape_member:
        entries["escape/outside.txt"] = b"pwned"
    return tar_bytes(entries, mode="w:gz")


def snapshot(root):
    """Everything below `root` (links not followed): relative path -> (kind, content or link target, mtime)."""
    import os
    import stat

    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                found[os.path.relpath(path, root)] = ("link", os.readlink(path), None)
            elif stat.S_ISDIR(st.st_mode):
                found[os.path.relpath(path, root)] = ("dir", None, None)
            else:
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = ("file", f.read(), st.st_mtime_ns)
    return found
