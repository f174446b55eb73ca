"""Real sentence embeddings for the HNSW benchmark, made once and cached
outside the repository (QV_SENTENCES_DIR, default ~/.cache/quorvane/sentences).

Sentences come from Debian documentation packages (apt-get download and
dpkg-deb -x: reST and AsciiDoc sources, HTML manuals), lightly stripped of
markup, split on sentence ends, kept at 20-400 characters, deduplicated and
shuffled with a fixed seed; the first QUERIES of them are the queries, the
rest the indexed rows, so no query is an indexed sentence. Embeddings are
the mean over the attention mask of the model's last hidden state:

- minilm: Xenova/all-MiniLM-L6-v2 (ONNX, onnxruntime + tokenizers), 384-d,
  not normalised (what sentence-transformers gives before a Normalize layer);
- e5: intfloat/e5-small-v2, 384-d, asymmetric as its model card says: rows
  embedded as "passage: " + sentence, queries as "query: " + sentence, each
  L2-normalised; on 80,000 rows;
- mpnet: sentence-transformers/all-mpnet-base-v2, 768-d, not normalised, on
  fewer rows (it costs about 8x as much per sentence).

The hub ships e5 and mpnet as safetensors only: each is exported once to
ONNX (fp32) with torch + transformers + onnx (pip install torch==2.13.0
transformers onnx), checked against torch on a few sentences, and run by
onnxruntime, which is over twice as fast as torch on this CPU. The
tokenizer is read with either API of the tokenizers package (1.x compiles
an edited Tokenizer; older releases edit it in place). Embedding runs on
QV_EMBED_THREADS threads (default 8, fewer on a smaller machine), so a
shared machine stays usable meanwhile.

Each set is a folder: rows.f32 (n x dim), queries.f32 (nq x dim), both f32
little-endian, truth.u32 (nq x 10, the exact top 10 by cosine, best first),
sentences.txt (the queries, then the rows, one a line, without prefixes) and
meta.json. Run alone to make them: python3 bench/real_sentences.py
[minilm] [e5] [mpnet] (all three by default). A set named "<set>-near" is
made from <set> (see _make_near): near-duplicate clusters of its rows; a
set named "<set>-dup" (see _make_dup): its rows each stored twice.
"""

import html
import json
import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import NamedTuple

import numpy as np

PACKAGES = ("python3.11-doc", "git-doc", "postgresql-doc-15", "python-django-doc")
QUERIES, K, SEED = 1_000, 10, 61


class Model(NamedTuple):
    repo: str
    dim: int
    max_tokens: int
    rows: int  # indexed rows at most
    onnx: str = ""  # the hub's ONNX file; "" when exported from safetensors here
    query_prefix: str = ""
    row_prefix: str = ""
    normalised: bool = False


MODELS = {
    "minilm": Model("Xenova/all-MiniLM-L6-v2", 384, 256, 100_000, onnx="onnx/model.onnx"),
    "e5": Model("intfloat/e5-small-v2", 384, 512, 80_000, query_prefix="query: ", row_prefix="passage: ",
                normalised=True),
    "mpnet": Model("sentence-transformers/all-mpnet-base-v2", 768, 384, 50_000),
}


class Unavailable(Exception):
    """The set cannot be made here (no package, no model, no runtime)."""


def cache_dir() -> Path:
    return Path(os.environ.get("QV_SENTENCES_DIR", Path.home() / ".cache" / "quorvane" / "sentences"))


def _unpack(package: str) -> Path:
    tree = cache_dir() / "tree" / package
    if tree.exists():
        return tree
    debs = cache_dir() / "deb"
    debs.mkdir(parents=True, exist_ok=True)
    found = list(debs.glob(f"{package}_*.deb"))
    if not found:
        got = subprocess.run(["apt-get", "download", package], cwd=debs, capture_output=True, text=True)
        found = list(debs.glob(f"{package}_*.deb"))
        if got.returncode != 0 or not found:
            raise Unavailable(f"apt-get download {package}: {got.stderr.strip()[-200:]}")
    part = tree.with_name(tree.name + ".part")
    part.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", str(found[0]), str(part)], check=True)
    part.rename(tree)
    return tree


# Inline markup of reST and AsciiDoc, reduced to its text.
_ROLE = re.compile(r":[\w:.-]+:`([^`<]*?)\s*(?:<[^>]*>)?`")
_LINK = re.compile(r"`([^`<]+?)\s*<[^>]*>`_*")
_LINKGIT = re.compile(r"linkgit:([\w-]+)\[\d\]")
_EMPHASIS = re.compile(r"(\*\*|\*|``|`|'|_)(\S(?:.*?\S)?)\1(?=\W|$)")
_TAGS = re.compile(r"<[^>]+>")


def _inline(text: str) -> str:
    text = _LINKGIT.sub(r"\1", _LINK.sub(r"\1", _ROLE.sub(r"\1", text)))
    text = _EMPHASIS.sub(r"\2", text)
    text = re.sub(r"\|(\w+)\|", r"\1", text)
    return re.sub(r"\s+", " ", text).strip()


def _text_paragraphs(source: str):
    """Paragraphs of a reST or AsciiDoc source: blocks between blank lines,
    without indented (code, directive bodies), directive, title or table lines."""
    for block in re.split(r"\n\s*\n", source):
        lines = block.split("\n")
        if lines[0][:1] in (" ", "\t") or lines[0].startswith((".. ", "[", "|", "+", "-", "*", "=")):
            continue
        lines = [ln for ln in lines if not re.fullmatch(r"\s*([=\-~^\"'`#*+.:_])\1{2,}\s*", ln)]
        if len(lines) == 1 and not re.search(r"[.!?:]$", lines[0]):
            continue  # a title
        yield _inline(" ".join(lines))


def _html_paragraphs(source: str):
    source = re.sub(r"(?is)<(pre|script|style)\b.*?</\1>", " ", source)
    for m in re.finditer(r"(?is)<(p|li|dd)\b[^>]*>(.*?)</\1>", source):
        yield re.sub(r"\s+", " ", html.unescape(_TAGS.sub("", m.group(2)))).strip()


_SPLIT = re.compile(r"(?<=[.!?])[\"')\]]*\s+(?=[\"'(\[]?[A-Z0-9])")


def _good(sentence: str) -> bool:
    if not 20 <= len(sentence) <= 400 or len(sentence.split()) < 4:
        return False
    letters = sum(c.isalpha() or c == " " for c in sentence)
    return letters >= 0.8 * len(sentence)


def sentences() -> list:
    """Every distinct sentence of the packages, shuffled with SEED."""
    out = set()
    for package in PACKAGES:
        tree = _unpack(package)
        files = sorted(p for p in tree.rglob("*") if p.is_file())
        # A Sphinx manual ships its sources beside the HTML: read only those.
        sphinx = any("_sources" in p.parts for p in files)
        for path in files:
            name = path.name
            if name.endswith(".html") and not sphinx:
                paras = _html_paragraphs(path.read_text(errors="replace"))
            elif name.endswith(".txt") and "_static" not in path.parts:
                paras = _text_paragraphs(path.read_text(errors="replace"))
            else:
                continue
            for para in paras:
                out.update(s.strip() for s in _SPLIT.split(para) if _good(s.strip()))
    ordered = sorted(out)
    random.Random(SEED).shuffle(ordered)
    return ordered


def embed_threads() -> int:
    return int(os.environ.get("QV_EMBED_THREADS", min(8, os.cpu_count() or 1)))


class Encoder:
    """The tokenizer of `repo`, truncating at `max_tokens`: `lengths` of
    texts unpadded, `batch` padded to the batch's longest."""

    def __init__(self, repo: str, max_tokens: int):
        from huggingface_hub import hf_hub_download

        # The tokenizer's own batches run on a rayon pool: keep it to ours.
        os.environ.setdefault("RAYON_NUM_THREADS", str(embed_threads()))
        import tokenizers

        path = hf_hub_download(repo, "tokenizer.json")
        tok = tokenizers.Tokenizer.from_file(path)
        if hasattr(tok, "compile"):
            # 1.x: settings are attributes of the editable tokenizer, and a
            # compiled copy encodes. Some files fix the pad length at 128:
            # each batch is padded to its longest instead.
            pad = tok.padding
            tok.truncation = tokenizers.Truncation(max_length=max_tokens)
            tok.padding = None
            self._plain = tok.compile()
            tok.padding = tokenizers.Padding(pad_id=pad.pad_id if pad else 0,
                                             pad_token=pad.pad_token if pad else "[PAD]")
            self._padded = tok.compile()
        else:
            pad = tok.padding
            tok.enable_truncation(max_tokens)
            tok.no_padding()
            self._plain = tok
            padded = tokenizers.Tokenizer.from_file(path)
            padded.enable_truncation(max_tokens)
            padded.enable_padding(pad_id=pad["pad_id"] if pad else 0, pad_token=pad["pad_token"] if pad else "[PAD]")
            self._padded = padded

    def lengths(self, texts):
        return [len(e.ids) for e in self._plain.encode_batch(texts)]

    def batch(self, texts):
        enc = self._padded.encode_batch(texts)
        return (np.array([e.ids for e in enc], dtype=np.int64),
                np.array([e.attention_mask for e in enc], dtype=np.int64))


def _batches(texts, tok, batch):
    """Batches of texts of like length (less padding), with their indices."""
    order = np.argsort(tok.lengths(texts), kind="stable")
    for start in range(0, len(order), batch):
        idx = order[start:start + batch]
        ids, mask = tok.batch([texts[i] for i in idx])
        yield idx, ids, mask


def _mean(hidden, mask):
    m = mask[:, :, None].astype(np.float32)
    return (hidden * m).sum(axis=1) / np.maximum(m.sum(axis=1), 1e-9)


def _run_onnx(model, texts, tok, dim, batch=64):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = embed_threads()
    opts.inter_op_num_threads = 1
    # Spinning workers lose badly on a shared machine.
    opts.add_session_config_entry("session.intra_op.allow_spinning", "0")
    session = ort.InferenceSession(str(model), opts, providers=["CPUExecutionProvider"])
    names = {i.name for i in session.get_inputs()}
    out = np.empty((len(texts), dim), np.float32)
    for idx, ids, mask in _batches(texts, tok, batch):
        feed = {"input_ids": ids, "attention_mask": mask}
        if "token_type_ids" in names:
            feed["token_type_ids"] = np.zeros_like(ids)
        out[idx] = _mean(session.run(["last_hidden_state"], feed)[0], mask)
    return out


def _exported_onnx(name: str) -> Path:
    """The hub's safetensors weights of set `name` exported once to ONNX
    (fp32), checked against torch on a few sentences."""
    m = MODELS[name]
    path = cache_dir() / f"{name}-onnx" / "model.onnx"
    if path.exists():
        return path
    try:
        import onnx  # noqa: F401 (the exporter needs it)
        import torch
        from transformers import AutoModel
    except ImportError as e:
        raise Unavailable(f"{e} (pip install torch==2.13.0 transformers onnx)") from e
    torch.set_num_threads(embed_threads())
    try:
        # Eager attention: the fused kernel's path is picked on the traced
        # inputs' values and may drop the mask.
        model = AutoModel.from_pretrained(m.repo, attn_implementation="eager").eval()
    except Exception as e:
        raise Unavailable(f"{m.repo}: {type(e).__name__}: {str(e)[:200]}") from e
    path.parent.mkdir(parents=True, exist_ok=True)
    part = path.with_name("model.part.onnx")

    class Hidden(torch.nn.Module):
        # The tracer passes positional arguments, whose order in forward()
        # differs across transformers releases: name them.
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def forward(self, input_ids, attention_mask):
            return self.inner(input_ids=input_ids, attention_mask=attention_mask).last_hidden_state

    # A traced mask of ones would let the trace skip masking altogether.
    ids = torch.ones((2, 16), dtype=torch.long)
    mask = torch.ones_like(ids)
    mask[0, 10:] = 0
    axes = {0: "batch", 1: "tokens"}
    # eval(): the exporter puts back the wrapper's mode, and a new module is
    # in training mode (dropout on) until told otherwise.
    torch.onnx.export(Hidden(model).eval(), (ids, mask), str(part),
                      input_names=["input_ids", "attention_mask"],
                      output_names=["last_hidden_state"], opset_version=17, dynamo=False,
                      dynamic_axes={"input_ids": axes, "attention_mask": axes, "last_hidden_state": axes})
    tok = Encoder(m.repo, m.max_tokens)
    probe = [m.row_prefix + "A short one.",
             m.query_prefix + "A somewhat longer sentence, so that the batch holds padding for the first."]
    got = _run_onnx(part, probe, tok, m.dim)
    ids, mask = tok.batch(probe)
    with torch.inference_mode():
        hidden = model(input_ids=torch.from_numpy(ids), attention_mask=torch.from_numpy(mask))
    want = _mean(hidden.last_hidden_state.numpy(), mask)
    if not np.allclose(got, want, atol=1e-4):
        raise Unavailable(f"ONNX export of {m.repo} differs from torch by {np.abs(got - want).max()}")
    part.rename(path)
    return path


def embed(name: str, texts, queries: bool = False):
    """Set `name`'s embeddings of `texts`, as rows or as queries (the
    model's prefix for each), normalised where the model says so."""
    m = MODELS[name]
    try:
        import onnxruntime  # noqa: F401
        from huggingface_hub import hf_hub_download
    except ImportError as e:
        raise Unavailable(f"{e} (pip install onnxruntime tokenizers huggingface_hub)") from e
    try:
        model = hf_hub_download(m.repo, m.onnx) if m.onnx else None
        tok = Encoder(m.repo, m.max_tokens)
    except Exception as e:  # no hub, no cache
        raise Unavailable(f"{m.repo}: {type(e).__name__}: {str(e)[:200]}") from e
    if model is None:
        model = _exported_onnx(name)
    prefix = m.query_prefix if queries else m.row_prefix
    out = _run_onnx(model, [prefix + t for t in texts], tok, m.dim)
    if m.normalised:
        out /= np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-12)
    return out


def exact_top(rows, queries, k=K):
    """The k nearest rows of each query by cosine, best first, in f64."""
    unit = rows.astype(np.float64)
    unit /= np.linalg.norm(unit, axis=1, keepdims=True)
    q = queries.astype(np.float64)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    out = np.empty((len(q), k), np.uint32)
    for s in range(0, len(q), 100):
        scores = q[s:s + 100] @ unit.T
        part = np.argpartition(-scores, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(scores, part, 1), axis=1, kind="stable")
        out[s:s + 100] = np.take_along_axis(part, order, 1)
    return out


def _write_set(folder: Path, rows, queries, meta: dict, extra=None) -> None:
    """Writes a set's files into folder.part and renames it to folder (an
    older folder replaced); `extra(part)` adds files of its own first."""
    part = folder.with_name(folder.name + ".part")
    part.mkdir(parents=True, exist_ok=True)
    rows.astype("<f4").tofile(part / "rows.f32")
    queries.astype("<f4").tofile(part / "queries.f32")
    exact_top(rows, queries).astype("<u4").tofile(part / "truth.u32")
    if extra is not None:
        extra(part)
    (part / "meta.json").write_text(json.dumps(meta, indent=1) + "\n")
    if folder.exists():
        for f in folder.iterdir():
            f.unlink()
        folder.rmdir()
    part.rename(folder)


# Near-duplicate clusters made from a real set: NEAR_BASES of its rows, each
# with NEAR_COPIES noisy copies at cosine about NEAR_COSINE to it, the
# copies indexed; every query is one more copy of a base row.
NEAR_BASES, NEAR_COPIES, NEAR_COSINE = 10_000, 8, 0.997


def _make_near(base: str, folder: Path) -> None:
    s = load(base)
    rng = np.random.default_rng(SEED)
    bases = s["rows"][:NEAR_BASES].astype(np.float64)
    dim = bases.shape[1]
    # Gaussian noise of this size per component, scaled to the row's norm,
    # leaves a copy at cosine 1 / sqrt(1 + sigma^2 dim) to its row.
    sigma = np.sqrt((1.0 / NEAR_COSINE**2 - 1.0) / dim)
    norms = np.linalg.norm(bases, axis=1, keepdims=True)

    def copies(of):
        return (bases[of] + rng.standard_normal((len(of), dim)) * sigma * norms[of]).astype(np.float32)

    rows = copies(np.repeat(np.arange(NEAR_BASES), NEAR_COPIES))
    q = copies(rng.choice(NEAR_BASES, QUERIES, replace=False))
    unit = bases / norms
    cos = float(np.mean(np.sum(rows.astype(np.float64).reshape(NEAR_BASES, NEAR_COPIES, dim)
                                / np.linalg.norm(rows, axis=1).reshape(NEAR_BASES, NEAR_COPIES, 1)
                                * unit[:, None, :], axis=2)))
    meta = dict(s["meta"], n=len(rows), nq=QUERIES, near={"base": base, "bases": NEAR_BASES, "copies": NEAR_COPIES,
                                                           "mean_cosine_to_base": round(cos, 5)})
    _write_set(folder, rows, q, meta)


# Exact duplicates made from a real set: DUP_BASES of its rows, each
# indexed twice, the second copies all after the first ones (so a row and
# its copy are DUP_BASES apart in insertion order); the set's own queries.
DUP_BASES = 50_000


def _make_dup(base: str, folder: Path) -> None:
    s = load(base)
    bases = s["rows"][:DUP_BASES]
    rows = np.concatenate([bases, bases])
    meta = dict(s["meta"], n=len(rows), dup={"base": base, "bases": len(bases), "copies": 2})
    _write_set(folder, rows, s["queries"], meta)


def load(name: str, make: bool = True) -> dict:
    """The set `name` (see MODELS), made first when missing and `make`:
    rows, queries (f32 arrays), truth (nq x K), meta. Raises Unavailable."""
    folder = cache_dir() / name
    meta_path = folder / "meta.json"
    if not meta_path.exists():
        if not make:
            raise Unavailable(f"{folder} not made")
        if name.endswith("-near"):
            _make_near(name.removesuffix("-near"), folder)
        elif name.endswith("-dup"):
            _make_dup(name.removesuffix("-dup"), folder)
        else:
            _make(name, folder)
    meta = json.loads(meta_path.read_text())
    n, nq, dim = meta["n"], meta["nq"], meta["dim"]
    rows = np.fromfile(folder / "rows.f32", dtype="<f4").reshape(n, dim)
    queries = np.fromfile(folder / "queries.f32", dtype="<f4").reshape(nq, dim)
    truth = np.fromfile(folder / "truth.u32", dtype="<u4").reshape(nq, meta["k"])
    return {"rows": rows, "queries": queries, "truth": truth, "meta": meta, "dir": folder}


def _make(name: str, folder: Path) -> None:
    m = MODELS[name]
    t0 = time.perf_counter()
    texts = sentences()
    t_text = time.perf_counter() - t0
    if len(texts) < QUERIES + 1000:
        raise Unavailable(f"only {len(texts)} sentences")
    queries, indexed = texts[:QUERIES], texts[QUERIES:QUERIES + m.rows]
    t0 = time.perf_counter()
    q = embed(name, queries, queries=True)
    rows = embed(name, indexed)
    t_embed = time.perf_counter() - t0
    meta = {"model": m.repo, "n": len(indexed), "nq": len(queries), "dim": m.dim, "k": K, "seed": SEED,
            "packages": list(PACKAGES), "debs": sorted(p.name for p in (cache_dir() / "deb").glob("*.deb")),
            "distinct_sentences": len(texts),
            "pooling": "mean, L2-normalised" if m.normalised else "mean, not normalised",
            "query_prefix": m.query_prefix, "row_prefix": m.row_prefix, "max_tokens": m.max_tokens,
            "sentences_s": round(t_text, 1), "embed_s": round(t_embed, 1), "threads": embed_threads()}
    _write_set(folder, rows, q, meta,
               lambda part: (part / "sentences.txt").write_text("\n".join(queries + indexed) + "\n"))


if __name__ == "__main__":
    for set_name in sys.argv[1:] or list(MODELS):
        try:
            s = load(set_name)
            print(set_name, s["dir"], s["rows"].shape, s["queries"].shape, s["truth"].shape, s["meta"])
        except Unavailable as e:
            print(f"{set_name}: skipped: {e}")
