#!/usr/bin/env python3
"""Parses a mail file with Python's email package and lists its MIME tree.

Usage: mime_parts.py MAIL OUTDIR

Prints the mail's own header fields first, one line each: "HEADER", the name
and the value, separated by TABs. Then one line per part, depth first, fields separated by TABs: "PART", the
number, the content type, the file name and the boundary ("-" when none); then
"DEFECTS <total>" and the defect names, if any. The decoded payload of every
leaf part (a text part with LF line ends) is written to OUTDIR/part<n>.
"""
import email
import email.policy
import pathlib
import sys


def main():
    mail_path, out_dir = sys.argv[1], pathlib.Path(sys.argv[2])
    with open(mail_path, "rb") as handle:
        message = email.message_from_binary_file(handle, policy=email.policy.compat32)
    for name, value in message.items():
        print("HEADER", name, value, sep="\t")
    defects = []
    for number, part in enumerate(message.walk()):
        defects.extend(type(defect).__name__ for defect in part.defects)
        print("PART", number, part.get_content_type(), part.get_filename() or "-",
              part.get_boundary() or "-", sep="\t")
        if not part.is_multipart():
            (out_dir / f"part{number}").write_bytes(part.get_payload(decode=True) or b"")
    print("DEFECTS", len(defects), *defects)


if __name__ == "__main__":
    main()
