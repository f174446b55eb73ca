"""Small PDF files written byte by byte, for the loader tests and the fuzzer's seeds."""


def build_pdf(page_streams, extra_objects=(), resources="<< /Font << /F1 5 0 R >> >>"):
    """A small PDF: catalog 1, pages 2, font 5, page i at 10+2i with its
    content stream at 11+2i; each stream given as (dictionary, data)."""
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}
    kids = []
    for i, (dictionary, data) in enumerate(page_streams):
        page, content = 10 + 2 * i, 11 + 2 * i
        kids.append(f"{page} 0 R")
        objects[page] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources {resources} "
                         f"/Contents {content} 0 R >>").encode()
        objects[content] = b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
    objects[2] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>".encode()
    for number, body in extra_objects:
        objects[number] = body
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
    size = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        out += (b"%010d 00000 n \n" % offsets[n]) if n in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    return bytes(out)


def text_stream(words):
    return (b"", b"BT /F1 12 Tf 72 700 Td (" + words + b") Tj ET")


def simple_font(base, widths=None, first=32):
    """A Type 1 font dictionary in WinAnsi; `widths` (from code `first`) omitted
    leaves the advances to the standard-14 metrics."""
    font = f"<< /Type /Font /Subtype /Type1 /BaseFont /{base} /Encoding /WinAnsiEncoding"
    if widths is not None:
        font += f" /FirstChar {first} /LastChar {first + len(widths) - 1} /Widths [{' '.join(map(str, widths))}]"
    return (font + " >>").encode()


def to_unicode_cmap(codes):
    """A ToUnicode CMap stream object for two-byte codes: {code: text}."""
    body = ("/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Q def "
            "1 begincodespacerange <0000> <FFFF> endcodespacerange %d beginbfchar " % len(codes)
            + " ".join("<%04X> <%s>" % (c, t.encode("utf-16-be").hex().upper()) for c, t in sorted(codes.items()))
            + " endbfchar endcmap CMapName currentdict /CMap defineresource pop end end").encode()
    return b"<< /Length %d >>\nstream\n" % len(body) + body + b"\nendstream"


def type0_font(number, codes, w="", dw=None):
    """Objects number..number+3 of an Identity-H Type 0 font: the font, its
    CID font with `w` as /W and `dw` as /DW, a descriptor and the ToUnicode
    CMap of {code: text}. No font program: readers only need the metrics."""
    cid = (f"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Q /CIDSystemInfo << /Registry (Adobe) "
           f"/Ordering (Identity) /Supplement 0 >> /FontDescriptor {number + 2} 0 R /W [{w}]"
           + (f" /DW {dw}" if dw is not None else "") + " >>")
    return [
        (number, f"<< /Type /Font /Subtype /Type0 /BaseFont /Q /Encoding /Identity-H "
                 f"/DescendantFonts [{number + 1} 0 R] /ToUnicode {number + 3} 0 R >>".encode()),
        (number + 1, cid.encode()),
        (number + 2, b"<< /Type /FontDescriptor /FontName /Q /Flags 32 /FontBBox [0 -200 1000 800] "
                     b"/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>"),
        (number + 3, to_unicode_cmap(codes)),
    ]
