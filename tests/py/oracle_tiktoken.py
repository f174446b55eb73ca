"""tiktoken as an offline oracle: the project's rank files are placed in a
private cache directory under the names tiktoken looks for (the SHA-1 hex of
each file's download URL), so nothing is fetched."""
import hashlib
import os
import shutil
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BPE_DIR = os.path.join(ROOT, "data", "bpe")
BLOB = "https://openaipublic.blob.core.windows.net/encodings/{}.tiktoken"
RANK_FILES = ["r50k_base", "p50k_base", "cl100k_base", "o200k_base"]
ENCODINGS = ["o200k_base", "cl100k_base", "p50k_base", "p50k_edit", "r50k_base"]


def prepare_cache():
    """Returns the cache directory; sets TIKTOKEN_CACHE_DIR to it."""
    cache = tempfile.mkdtemp(prefix="qv-tiktoken-")
    for name in RANK_FILES:
        key = hashlib.sha1(BLOB.format(name).encode()).hexdigest()
        shutil.copyfile(os.path.join(BPE_DIR, name + ".tiktoken"), os.path.join(cache, key))
    os.environ["TIKTOKEN_CACHE_DIR"] = cache
    return cache


def encodings():
    import tiktoken

    return {name: tiktoken.get_encoding(name) for name in ENCODINGS}
