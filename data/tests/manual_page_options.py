#!/usr/bin/env python3
"""Compares the options a manual page documents with those its program's --help lists.

Usage: manual_page_options.py PROGRAM PAGE.1
Only option names are compared (-h, --colors), not their wording, so the texts may change
freely as long as both lists name the same options.
"""
import re
import subprocess
import sys

# An option is a dash or two, a letter, then letters, digits and dashes, standing at the start
# or after a blank or an opening mark (so "full-colour" or "8-bit" are not options).
OPTION = re.compile(r"(?:^|(?<=[\s\[(|,]))(--?[A-Za-z][A-Za-z0-9-]*)")


def options_in(text):
    return set(OPTION.findall(text))


def page_text(path):
    """The page's text with the roff escapes that hide dashes and fonts taken out."""
    with open(path, encoding="utf-8") as page:
        roff = page.read()
    roff = re.sub(r"\\f(\[[^]]*\]|.)", "", roff)
    roff = roff.replace("\\-", "-").replace("\\&", "")
    # Requests (.TH, .SH, .TP ...) are not text.
    return "\n".join(re.sub(r"^\.[A-Za-z]+\s?", "", line) for line in roff.splitlines())


def main():
    program, page = sys.argv[1], sys.argv[2]
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    in_help, in_page = options_in(help_text), options_in(page_text(page))
    if not in_help:
        print(f"{program} --help lists no options")
        return 1
    missing, extra = sorted(in_help - in_page), sorted(in_page - in_help)
    for option in missing:
        print(f"{page}: does not document {option}, which --help lists")
    for option in extra:
        print(f"{page}: documents {option}, which --help does not list")
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
