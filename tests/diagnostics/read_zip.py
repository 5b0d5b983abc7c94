"""Reads a ZIP archive with Python's zipfile and prints, as JSON, every entry's
name, compression, modification time and text, in archive order."""
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    entries = []
    for info in archive.infolist():
        entries.append({
            "name": info.filename,
            "method": info.compress_type,
            "time": list(info.date_time),
            "text": archive.read(info).decode("utf-8"),
        })
print(json.dumps({"bad": bad, "entries": entries}, ensure_ascii=False))
