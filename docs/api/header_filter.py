#!/usr/bin/env python3
"""Doxygen input filter for include/tavrin/tavrin.h.

The header is written with plain C comments, for reading. This filter turns
them into Doxygen's comments on the way in, so that the header stays the one
source of the reference without Doxygen's markup in every line:

  - the first comment documents the file (the tavrin(3) overview);
  - a comment directly above declarations (no blank line between) documents
    each of them: a function, a record, a callback type, a #define; its
    @param lines go to the declarations that have those parameters;
  - a comment that stands alone (a blank line below it) is a section of the
    overview, titled by its "---- Title ----" banner when it has one;
  - a comment behind a record field or a #define (and its continuation
    lines) documents that field or constant.

Backslashes are doubled, so that a path like c:\\tavrin.log is text.

    header_filter.py FILE    writes the filtered FILE to stdout
"""
import re
import sys

DECL_START = re.compile(r"^(TAVRIN_API\b|typedef\b|#\s*define\b)")
BANNER = re.compile(r"^/\*\s*-{3,}\s*(.*?)\s*-{3,}\s*(\*/)?\s*$")


def escape(text):
    return text.replace("\\", "\\\\")


def prose_dashes(body):
    """A line that starts with "- " after a line that does not end a sentence
    or a list's lead-in is a dash in running text, not a list item."""
    out = list(body)
    for k in range(1, len(out)):
        m = re.match(r"^(\s*\*\s+)- (.*)$", out[k])
        prev = out[k - 1].rstrip()
        if m and prev and not prev.endswith((":", ".", "*", "/**")) and not re.match(r"^\s*\*\s+- ", prev):
            out[k] = m.group(1) + "&ndash; " + m.group(2)
    return out


def comment_end(lines, i):
    """Index of the line that closes the comment opened on line i."""
    j = i
    while "*/" not in lines[j][lines[j].index("/*") + 2 if j == i else 0:]:
        j += 1
    return j


def declaration(lines, i):
    """(end index, name, parameter names) of the declaration starting at i."""
    j = i
    text = lines[i]
    if re.match(r"^#\s*define\b", text):
        name = re.match(r"^#\s*define\s+(\w+)", text).group(1)
        # A define's trailing comment may continue on the next lines.
        if "/*" in text and "*/" not in text.split("/*", 1)[1]:
            while "*/" not in lines[j]:
                j += 1
        return j, name, []
    depth_brace = 0
    while True:
        code = re.sub(r"/\*.*?\*/", "", lines[j])
        depth_brace += code.count("{") - code.count("}")
        if depth_brace == 0 and code.rstrip().endswith(";"):
            break
        j += 1
    whole = re.sub(r"/\*.*?\*/", " ", " ".join(lines[i:j + 1]), flags=re.S)
    if whole.lstrip().startswith("typedef struct"):
        name = re.search(r"\}\s*(\w+)\s*;", whole).group(1)
        return j, name, []
    m = re.search(r"\(\s*TAVRIN_CALL\s*\*\s*(\w+)\s*\)\s*\((.*)\)\s*;", whole)
    if not m:
        m = re.search(r"(\w+)\s*\((.*)\)\s*;", whole)
    name, params = m.group(1), m.group(2)
    names = [p.strip().split()[-1].lstrip("*") for p in params.split(",") if p.strip() not in ("", "void")]
    return j, name, names


def for_params(body, params):
    """The comment's lines, keeping @param lines only for these parameters."""
    out = []
    skipping = False
    for line in body:
        m = re.match(r"^(\s*\*?\s*)@param\s+([\w, ]+?)\s{2,}|^(\s*\*?\s*)@param\s+(\w+)", line)
        if m:
            named = (m.group(2) or m.group(4)).replace(",", " ").split()
            kept = [n for n in named if n in params]
            skipping = not kept
            if not skipping and len(kept) != len(named):
                line = line.replace(m.group(2) or m.group(4), ", ".join(kept), 1)
        elif re.match(r"^\s*\*?\s*@\w+", line) or line.strip() in ("*", "*/", ""):
            skipping = False
        if not skipping:
            out.append(line)
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    i = 0
    first = True
    n = len(lines)
    while i < n:
        line = lines[i]
        if line.startswith("/*") and not line.startswith("/**"):
            j = comment_end(lines, i)
            body = prose_dashes([escape(l) for l in lines[i:j + 1]])
            body[0] = body[0][2:]  # without "/*"
            banner = BANNER.match(line)
            after = lines[j + 1] if j + 1 < n else ""
            if first:
                first = False
                out.append("/** @file")
                # " * Title" above indented lines: a titled section.
                for k in range(1, len(body) - 1):
                    m = re.match(r"^ \* (\S.*)$", body[k])
                    if m and re.match(r"^ \*   \S", body[k + 1]) and not m.group(1).endswith((".", ":", ",")):
                        body[k] = " * @par " + m.group(1)
                out.extend(body)
                i = j + 1
                continue
            if "clang-format" in line or line.startswith("/* The header is aligned"):
                out.extend(lines[i:j + 1])
                i = j + 1
                continue
            decls = []
            k = j + 1
            if DECL_START.match(after) and not (banner and banner.group(2)):
                while k < n and DECL_START.match(lines[k]):
                    end, name, params = declaration(lines, k)
                    decls.append((k, end, params))
                    k = end + 1
            # Constants that each carry their own comment: the comment above
            # them is a section of the overview.
            own = all(re.match(r"^#\s*define\b.*/\*", lines[d[0]]) for d in decls)
            if decls and not own:
                # Documents the run of declarations below it.
                if banner:
                    body[0] = ""
                for (start, end, params) in decls:
                    doc = for_params(body, params)
                    out.append("/**" + "\n".join(doc))
                    out.extend(trailing(lines[start:end + 1]))
                i = k
                continue
            # A section of the overview.
            title = banner.group(1) if banner else ""
            if banner:
                body[0] = ""
            text = "\n".join(body)
            if text.strip().strip("*/").strip():
                # @details: no sentence of a section joins the file's brief.
                out.append("/** @file")
                out.append("@details")
                if title:
                    out.append("@par " + title)
                out.append(text)
            i = j + 1
            continue
        out.extend(trailing([line]))
        i += 1
    out.append("/** @mainpage")
    out.append(" * The C API of libtavrin: the overview, every export, record, callback")
    out.append(" * type and constant are on the page of the header, tavrin.h; each record")
    out.append(" * has its own page under Data Structures. */")
    sys.stdout.write("\n".join(out))


def trailing(block):
    """Trailing comments of fields and defines become /**< ... */."""
    res = []
    for line in block:
        if re.match(r"^\s*(#\s*define\b|\w[\w\s\*]*\w\s*(\[\s*\d+\s*\])?\s*;)", line) and "/*" in line \
                and not line.lstrip().startswith("/*"):
            head, tail = line.split("/*", 1)
            line = head + "/**<" + escape(tail)
        res.append(line)
    return res


if __name__ == "__main__":
    main()
