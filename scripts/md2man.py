#!/usr/bin/env python3
"""md2man.py IN.md OUT.7 NAME SECTION DATE - a manual page from the small
part of Markdown our pages use: '#' headings (the first is the title line),
paragraphs, '-' and '1.' lists, fenced code blocks, tables (kept as they
are, in a preformatted block) and `code` / **bold** / *italic* inline.
Written for our own pages, so that building the man page needs no tool
beyond Python."""

import re
import sys


def escape(text):
    text = text.replace("\\", "\\e")
    return text


def inline(text):
    text = escape(text)
    text = re.sub(r"`([^`]+)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    text = re.sub(r"\*\*([^*]+)\*\*", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    text = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", lambda m: "\\fI" + m.group(1) + "\\fR", text)
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", lambda m: m.group(1) + " (" + m.group(2) + ")", text)
    return text


def line_start(text):
    # A line that starts with '.' or "'" would be read as a request.
    return "\\&" + text if text[:1] in (".", "'") else text


def convert(lines, name, section, date):
    out = ['.TH "%s" "%s" "%s" "Quindor" "Quindor Manual"' % (name.upper(), section, date)]
    paragraph = []
    i = 0

    def flush():
        if paragraph:
            out.append(".PP")
            out.append(line_start(inline(" ".join(paragraph))))
            paragraph.clear()

    titled = False
    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("```"):
            flush()
            out += [".PP", ".nf", ".RS 4"]
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(line_start(escape(lines[i].rstrip("\n"))))
                i += 1
            out += [".RE", ".fi"]
        elif line.startswith("#"):
            flush()
            level = len(line) - len(line.lstrip("#"))
            title = line[level:].strip()
            if not titled:
                out += [".SH NAME", line_start(inline(title))]
                titled = True
            elif level <= 2:
                out.append('.SH "%s"' % inline(title).upper().replace('"', ""))
            else:
                out.append('.SS "%s"' % inline(title).replace('"', ""))
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                row = lines[i].rstrip("\n")
                if not re.fullmatch(r"\|[\s:|-]+\|", row):
                    rows.append([cell.strip().replace("`", "") for cell in row.strip("|").split("|")])
                i += 1
            # Columns padded to their widest cell, the header row in bold.
            widths = [max(len(r[c]) for r in rows if c < len(r)) for c in range(len(rows[0]))]
            out += [".PP", ".nf"]
            for n, row in enumerate(rows):
                text = "  ".join(cell.ljust(widths[c]) for c, cell in enumerate(row)).rstrip()
                out.append(line_start(("\\fB%s\\fR" if n == 0 else "%s") % escape(text)))
            out.append(".fi")
            continue
        elif re.match(r"^(\s*)([-*]|\d+\.)\s+", line):
            flush()
            m = re.match(r"^(\s*)([-*]|\d+\.)\s+(.*)", line)
            mark = "\\(bu" if m.group(2) in "-*" else m.group(2)
            item = [m.group(3)]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip() \
                    and not re.match(r"^\s*([-*]|\d+\.)\s+", lines[i]):
                item.append(lines[i].strip())
                i += 1
            out += ['.IP "%s" 4' % mark, line_start(inline(" ".join(item)))]
            continue
        elif not line.strip():
            flush()
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    source, target, name, section, date = sys.argv[1:6]
    with open(source, encoding="utf-8") as f:
        lines = f.readlines()
    with open(target, "w", encoding="utf-8") as f:
        f.write(convert(lines, name, section, date))


if __name__ == "__main__":
    main()
