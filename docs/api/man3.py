#!/usr/bin/env python3
"""Writes the man3 pages of the API reference from Doxygen's XML of
include/tavrin/tavrin.h: one page per export (Tavrin_GetList.3, ...), one per
record (NvsDnsInfo.3, ...) and the overview tavrin.3 (the header's own
overview, the lists of exports, records, callback types and constants).

It also refuses an incomplete reference: an export missing from the XML, a
parameter without a description, a record or field without one (a field's
text must say more than its offset). Doxygen's own warnings (run_doxygen.py
fails on them) catch most of this; the check here does not depend on
the Doxygen version.

    man3.py [--gzip] HEADER XML_DIR OUT_DIR VERSION

--gzip writes NAME.3.gz, compressed as Debian installs manual pages (no name
or time stamp in the gzip header, so that the packages are reproducible).
"""
import gzip
import os
import re
import sys
import xml.etree.ElementTree as ET

PROBLEMS = []


def esc(text):
    """Roff-escapes running text."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def inline(node):
    """Text of an inline node, roff-escaped, with fonts for code."""
    out = esc(node.text or "")
    for child in node:
        tag = child.tag
        inner = inline(child)
        if tag in ("computeroutput", "ref"):
            out += "\\fB" + inner + "\\fP"
        elif tag in ("emphasis",):
            out += "\\fI" + inner + "\\fP"
        elif tag in ("bold",):
            out += "\\fB" + inner + "\\fP"
        elif tag == "linebreak":
            out += "\n.br\n"
        elif tag == "ndash":
            out += "\\(en"
        elif tag == "sp":
            out += " "
        elif tag in ("parameterlist", "simplesect", "itemizedlist", "orderedlist", "programlisting",
                     "verbatim", "preformatted"):
            pass  # block content, handled by blocks()
        else:
            out += inner
        out += esc(child.tail or "")
    return out


def lines_of(text):
    """Running text as roff lines: no line starts with a control character."""
    res = []
    for line in text.split("\n"):
        line = re.sub(r"[ \t]+", " ", line).strip()
        if not line:
            continue
        if line[0] in ".'":
            line = "\\&" + line
        res.append(line)
    return res


def code_lines(node):
    res = []
    for codeline in node.iter("codeline"):
        text = "".join(t for t in codeline.itertext())
        res.append(esc(text) if text else "")
    if not res:
        res = [esc(l) for l in "".join(node.itertext()).split("\n")]
    return [("\\&" + l) if l else "" for l in res]


BLOCK_TAGS = ("itemizedlist", "orderedlist", "programlisting", "verbatim", "preformatted", "simplesect",
              "parameterlist")


def para_blocks(para):
    """Roff lines of one <para>: its running text and its blocks, in order."""
    out = []
    cur = [esc(para.text or "")]

    def flush():
        body = lines_of("".join(cur))
        if body:
            out.append(".PP")
            out.extend(body)
        cur.clear()

    for child in para:
        if child.tag not in BLOCK_TAGS:
            one = ET.Element("x")
            one.append(child)
            tail = child.tail
            child.tail = None
            cur.append(inline(one))
            child.tail = tail
            cur.append(esc(child.tail or ""))
            continue
        flush()
        if child.tag in ("itemizedlist", "orderedlist"):
            for n, item in enumerate(child.findall("listitem"), 1):
                mark = "\\(bu" if child.tag == "itemizedlist" else "%d." % n
                out.append('.IP "%s" 4' % mark)
                out.extend(l for l in blocks(item) if l != ".PP")
            out.append(".PP")
        elif child.tag in ("programlisting", "verbatim", "preformatted"):
            out += [".PP", ".RS 4", ".nf"] + code_lines(child) + [".fi", ".RE"]
        elif child.tag == "simplesect":
            kind = child.get("kind")
            title = child.find("title")
            if kind == "par" and title is not None:
                out.append(".SS " + esc("".join(title.itertext())).strip())
                for p in child.findall("para"):
                    out.extend(para_blocks(p))
            elif kind == "return":
                out += [".PP", "Returns:"]
                for p in child.findall("para"):
                    out.extend(l for l in para_blocks(p) if l != ".PP")
            else:
                for p in child.findall("para"):
                    out.extend(para_blocks(p))
        cur.append(esc(child.tail or ""))
    flush()
    return out


def blocks(node):
    """Roff lines for a description node (briefdescription, detaileddescription, listitem...)."""
    out = []
    if node is None:
        return out
    for para in (node.findall("para") if node.tag != "para" else [node]):
        out.extend(para_blocks(para))
    # No two paragraph marks in a row, none at the end.
    clean = []
    for l in out:
        if l == ".PP" and clean and clean[-1] == ".PP":
            continue
        clean.append(l)
    while clean and clean[-1] == ".PP":
        clean.pop()
    return clean


def joined(brief, detailed):
    """The brief sentence and the first paragraph that follows it, as one."""
    if brief and detailed and detailed[0] == ".PP" and len(detailed) > 1 and not detailed[1].startswith("."):
        return brief + detailed[1:]
    return brief + detailed


def plain(node):
    return re.sub(r"\s+", " ", "".join(node.itertext())).strip() if node is not None else ""


def brief_name(text):
    """The NAME line's short text: the brief's first clause, in lower case.
    A brief that starts "Extension:" or "Extension (since X.Y):" gives the
    clause after it, marked "(extension)" or "(extension, since X.Y)" at the
    end."""
    suffix = ""
    m = re.match(r"Extension(?: \(since ([0-9.]+)\))?:\s*", text)
    if m:
        text = text[m.end():]
        suffix = " (extension, since %s)" % m.group(1) if m.group(1) else " (extension)"
    text = re.split(r"(?<=[a-z0-9)\"])[.;:](\s|$)", text, maxsplit=1)[0].strip()
    if text and text[0].isupper() and not text[:2].isupper():
        text = text[0].lower() + text[1:]
    return text + suffix if text else text


def header(name, version, title="tavrin library"):
    return ['.\\" Written from include/tavrin/tavrin.h by docs/api/man3.py; do not edit.',
            '.TH "%s" 3 "" "tavrin %s" "%s"' % (name, version, title)]


def synopsis_include():
    return [".SH SYNOPSIS", ".nf", ".B #include <tavrin/tavrin.h>", ".fi"]


def link_note():
    return [".PP", "Link with \\fB\\-ltavrin\\fP: \\fBpkg\\-config \\-\\-cflags \\-\\-libs tavrin\\fP, or the CMake",
            "target \\fBtavrin::tavrin\\fP (\\fBtavrin::tavrin_static\\fP for \\fIlibtavrin.a\\fP)."]


def param_docs(member):
    docs = {}
    for item in member.iter("parameteritem"):
        desc = item.find("parameterdescription")
        for pname in item.iter("parametername"):
            docs[plain(pname)] = desc
    return docs


def function_page(member, version, records, see_all):
    name = plain(member.find("name"))
    ret = plain(member.find("type"))
    params = [(plain(p.find("type")), plain(p.find("declname"))) for p in member.findall("param")]
    params = [(t, n) for t, n in params if t != "void" or n]
    brief = plain(member.find("briefdescription"))
    detailed = member.find("detaileddescription")
    if not brief and not plain(detailed):
        PROBLEMS.append("export %s has no description" % name)
    docs = param_docs(member)
    out = header(name, version)
    out += [".SH NAME", "%s \\- %s" % (name, esc(brief_name(brief)))]
    out += synopsis_include()
    star = "" if ret.endswith("*") else " "
    lead = "%s%s%s(" % (ret, star, name)
    if params:
        decl = [(t if t.endswith("*") else t + " ", n) for t, n in params]
        one_line = len(lead) + sum(len(t) + len(n) + 2 for t, n in decl) <= 78
        out += [".PP", ".nf"]
        for i, (t, n) in enumerate(decl):
            sep = ", " if i < len(decl) - 1 else ");"
            pre = lead if i == 0 else ("" if one_line else " " * len(lead))
            out.append('.BI "%s%s" %s "%s"' % (esc(pre), esc(t), n, sep.rstrip() if not one_line else sep))
        if one_line:
            # One line: the parts joined by roff's \c.
            out[-len(decl):] = [l + " \\c" for l in out[-len(decl):-1]] + [out[-1]]
        out.append(".fi")
    else:
        out += [".PP", ".nf", '.B "%s%s%s(void);"' % (esc(ret), star, name), ".fi"]
    out += link_note()
    out.append(".SH DESCRIPTION")
    out += joined(blocks(member.find("briefdescription")), blocks(detailed))
    if params:
        out.append(".SH PARAMETERS")
        for t, n in params:
            desc = docs.get(n)
            text = blocks(desc) if desc is not None else []
            if not [l for l in text if not l.startswith(".")]:
                PROBLEMS.append("parameter %s of %s has no description" % (n, name))
            out += [".TP", ".I " + n] + [l for l in text if l != ".PP"]
    used = [r for r in records if re.search(r"\b%s\b" % r, plain(member) + " ".join(t for t, _ in params))]
    refs = sorted(set(re.findall(r"\b(Tavrin_\w+|HostIP\w+)\b", plain(detailed) + brief)) & set(see_all) - {name})
    see = ["tavrin"] + used + refs
    out.append(".SH SEE ALSO")
    out.append(",\n".join(".BR %s (3)" % s for s in see))
    return name, out


def record_page(compound, version):
    name = plain(compound.find("compoundname"))
    out = header(name, version)
    brief = plain(compound.find("briefdescription"))
    detailed = compound.find("detaileddescription")
    if not brief and not plain(detailed):
        PROBLEMS.append("record %s has no description" % name)
    out += [".SH NAME", "%s \\- %s" % (name, esc(brief_name(brief)))]
    out += [".SH SYNOPSIS", ".nf", ".B #include <tavrin/tavrin.h>", "", "typedef struct %s {" % name]
    fields = []
    for m in compound.iter("memberdef"):
        if m.get("kind") != "variable":
            continue
        t, n, a = plain(m.find("type")), plain(m.find("name")), plain(m.find("argsstring"))
        doc = plain(m.find("briefdescription")) + " " + plain(m.find("detaileddescription"))
        if not re.search(r"[A-Za-z]", doc):
            PROBLEMS.append("field %s.%s is not documented (beyond its offset)" % (name, n))
        fields.append((t, n, a, m))
        out.append("    %s %s%s;" % (esc(t), n, a))
    out += ["} %s;" % name, ".fi"]
    out.append(".SH DESCRIPTION")
    out += joined(blocks(compound.find("briefdescription")), blocks(detailed))
    out.append(".SH FIELDS")
    out.append("Each field's text begins with its byte offset in the record.")
    for t, n, a, m in fields:
        out += [".TP", ".BI \"%s \" %s%s" % (esc(t), n, a)]
        out += [l for l in blocks(m.find("briefdescription")) + blocks(m.find("detaileddescription")) if l != ".PP"]
    out += [".SH SEE ALSO", ".BR tavrin (3)"]
    return name, out


def main():
    args = sys.argv[1:]
    compress = args[:1] == ["--gzip"]
    if compress:
        args = args[1:]
    header_path, xml_dir, out_dir, version = args
    with open(header_path, encoding="utf-8") as f:
        exports = re.findall(r"^TAVRIN_API\b[^(]*?\b(\w+)\s*\(", f.read(), flags=re.M)
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    file_id = [c.get("refid") for c in index.findall("compound") if c.get("kind") == "file"][0]
    filedef = ET.parse(os.path.join(xml_dir, file_id + ".xml")).getroot().find("compounddef")
    struct_ids = [c.get("refid") for c in index.findall("compound") if c.get("kind") == "struct"]
    structs = [ET.parse(os.path.join(xml_dir, s + ".xml")).getroot().find("compounddef") for s in struct_ids]
    records = [plain(s.find("compoundname")) for s in structs]

    members = {k: [] for k in ("function", "typedef", "define")}
    for m in filedef.iter("memberdef"):
        if m.get("kind") in members:
            members[m.get("kind")].append(m)
    functions = {plain(m.find("name")): m for m in members["function"]}
    for e in exports:
        if e not in functions:
            PROBLEMS.append("export %s is not in the reference (undocumented?)" % e)

    os.makedirs(out_dir, exist_ok=True)
    pages = {}
    for e in exports:
        if e in functions:
            n, lines = function_page(functions[e], version, records, exports)
            pages[n] = lines
    for s in structs:
        n, lines = record_page(s, version)
        pages[n] = lines

    # The overview.
    out = header("tavrin", version)
    out += [".SH NAME", "tavrin \\- client library for NVS directory servers"]
    out += synopsis_include() + link_note()
    out.append(".SH DESCRIPTION")
    out += joined(blocks(filedef.find("briefdescription")), blocks(filedef.find("detaileddescription")))
    out.append(".SH FUNCTIONS")
    for e in exports:
        if e in functions:
            out += [".TP", ".BR %s (3)" % e, esc(plain(functions[e].find("briefdescription")))]
    out.append(".SH RECORDS")
    for s in structs:
        out += [".TP", ".BR %s (3)" % plain(s.find("compoundname")), esc(plain(s.find("briefdescription")))]
    for title, kind in (("TYPES", "typedef"), ("CONSTANTS", "define")):
        out.append(".SH " + title)
        seen = {}
        order = []
        for m in members[kind]:
            n = plain(m.find("name"))
            if kind == "typedef" and n in records:
                continue
            # Members documented by one comment are listed together.
            key = plain(m.find("briefdescription")) + "\n" + plain(m.find("detaileddescription"))
            value = plain(m.find("initializer")) if kind == "define" else ""
            if key in seen:
                seen[key][0].append((n, value))
                continue
            seen[key] = ([(n, value)], key, m)
            order.append(seen[key])
        for names, text, m in order:
            out.append(".TP")
            if len(names) <= 6:
                out.append(".B " + esc(", ".join(n + ((" " + v) if v else "") for n, v in names)))
            else:
                out.append(".B " + esc(names[0][0] + " ... " + names[-1][0]))
            out += [l if l != ".PP" else ".IP" for l in
                    joined(blocks(m.find("briefdescription")), blocks(m.find("detaileddescription")))[1:]
                    if True] if False else \
                [l for l in joined(blocks(m.find("briefdescription")), blocks(m.find("detaileddescription")))
                 if l != ".PP"]
    out += [".SH SEE ALSO", ",\n".join(".BR %s (3)" % p for p in exports + records) + ",",
            ".BR tavrin (1),", ".BR tavrin\\-dirserver (1)"]
    pages["tavrin"] = out

    if PROBLEMS:
        for p in PROBLEMS:
            print("man3.py: %s: %s" % (header_path, p), file=sys.stderr)
        sys.exit(1)
    for name, lines in pages.items():
        data = ("\n".join(lines) + "\n").encode("utf-8")
        if compress:
            with open(os.path.join(out_dir, name + ".3.gz"), "wb") as raw:
                with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
                    f.write(data)
        else:
            with open(os.path.join(out_dir, name + ".3"), "wb") as f:
                f.write(data)
    print("man3.py: %d pages in %s" % (len(pages), out_dir))


if __name__ == "__main__":
    main()
