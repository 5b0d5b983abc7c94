"""Looks for secrets where they must not be: in files (inside ZIP archives
too), in command lines and in process environments. A secret is also looked
for in the forms it takes when it is Base64-, percent- or UTF-16-encoded on
the way."""
import base64
import os
import urllib.parse
import zipfile


def _base64_cores(data):
    """The part of the Base64 text of `data` that is the same wherever the
    bytes start in a longer stream (three alignments, both alphabets)."""
    cores = set()
    for shift in range(3):
        start = -(-shift * 8 // 6)
        end = (shift + len(data)) * 8 // 6
        for encode in (base64.b64encode, base64.urlsafe_b64encode):
            core = encode(b"\0" * shift + data)[start:end]
            if len(core) >= 8:
                cores.add(core)
    return cores


def encoded_forms(secret):
    """The byte strings under which `secret` (a text) could be found."""
    raw = secret.encode("utf-8")
    forms = {raw, secret.encode("utf-16-le"), urllib.parse.quote(secret, safe="").encode(),
             urllib.parse.quote_plus(secret).encode()}
    return forms | _base64_cores(raw)


class Needles:
    """Named secrets with all their forms."""

    def __init__(self, secrets):
        self.forms = {name: encoded_forms(value) for name, value in secrets.items() if value}

    def found(self, data):
        """The names of the secrets `data` (bytes) holds in any form."""
        return sorted(name for name, forms in self.forms.items() if any(form in data for form in forms))


def _zip_members(path):
    try:
        with zipfile.ZipFile(path) as archive:
            return [(name, archive.read(name)) for name in archive.namelist()]
    except (zipfile.BadZipFile, OSError):
        return None


def scan_tree(root, needles, skip=()):
    """Every regular file under `root` (not following links) and every member
    of a ZIP archive among them. Returns (files looked at, [(where, names)])."""
    looked, hits = [], []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
        for name in files:
            path = os.path.join(folder, name)
            if path in skip or os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            looked.append(path)
            if found := needles.found(data):
                hits.append((path, found))
            if data.startswith(b"PK"):
                for member, content in _zip_members(path) or []:
                    looked.append(f"{path}!{member}")
                    if found := needles.found(content):
                        hits.append((f"{path}!{member}", found))
    return looked, hits


def read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None


def parents():
    """pid -> parent pid of every process now visible."""
    table = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        stat = read_proc(pid, "stat")
        if stat:
            # The command name may hold spaces and brackets: fields follow the last ')'.
            fields = stat[stat.rindex(b")") + 2:].split()
            table[int(pid)] = int(fields[1])
    return table


def descendants(pid):
    table = parents()
    found, frontier = [], [pid]
    while frontier:
        children = [child for child, parent in table.items() if parent in frontier]
        found += children
        frontier = children
    return found


def command_line(pid):
    data = read_proc(pid, "cmdline") or b""
    return data.replace(b"\0", b" ").decode("utf-8", "replace").strip()
