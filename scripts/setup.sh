#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine.
# Idempotent: quick when everything is already there.
set -euo pipefail

DEB_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libpcre2-dev libicu-dev libtbb-dev libsqlite3-dev libpq-dev libssl-dev
  libgtest-dev
  libqpdf-dev libzip-dev
)
PY_PACKAGES=(pytest msgpack botocore scikit-build-core jinja2 tiktoken hypothesis "rapidfuzz==3.14.*" partial-json-parser pydantic simpleeval)
# Chat histories: a PostgreSQL 15 server for the tests, psycopg beside it in bench/.
DEB_PACKAGES+=(postgresql-15)
PY_PACKAGES+=("psycopg>=3.1,<4" "psycopg-binary>=3.1,<4")
# Splitters: the benchmark reference in bench/.
PY_PACKAGES+=("semantic-text-splitter>=0.33,<1")
# Embeddings: aiohttp is the concurrent-embedding benchmark's reference in bench/.
PY_PACKAGES+=("aiohttp>=3,<4")
# Awaited calls: the openai SDK (AsyncOpenAI) and uvloop are bench/asyncio_bench.py's references.
PY_PACKAGES+=("openai>=1.40,<4" "uvloop>=0.19,<1")
# Vector stores: NumPy is the oracle of the search scores.
PY_PACKAGES+=("numpy>=1.26")
# Tracing: opentelemetry-proto decodes every OTLP body the tests receive; the SDK
# with its OTLP/HTTP exporter is the reference of bench/tracing_bench.py.
PY_PACKAGES+=("opentelemetry.proto:opentelemetry-proto>=1.20,<2" "opentelemetry.sdk:opentelemetry-sdk>=1.20,<2"
  "opentelemetry.exporter.otlp.proto.http:opentelemetry-exporter-otlp-proto-http>=1.20,<2" "grpc:grpcio>=1.60")
# HNSW and pgvector stores: hnswlib headers; pgserver bundles PostgreSQL 16 with pgvector for the tests.
DEB_PACKAGES+=(libhnswlib-dev)
PY_PACKAGES+=("pgserver>=0.1.4,<0.2")
# Remote vector stores: the Chroma server's virtual environment needs venv.
DEB_PACKAGES+=(python3-venv)
# Retrievers: rank-bm25 is the BM25 score oracle, bm25s the speed reference, blake3 the digest oracle.
PY_PACKAGES+=("rank_bm25:rank-bm25==0.2.2" "bm25s>=0.3,<0.4" "blake3>=1.0,<1.1")
# LLM retrieval: pytrec-eval-terrier is the oracle of evaluate_retrieval's recall and nDCG.
PY_PACKAGES+=("pytrec_eval:pytrec-eval-terrier>=0.5,<0.6")
# Caches: a Redis server for the tests; redis-py the entry writer (blake3, the key oracle, is listed above).
DEB_PACKAGES+=(redis-server)
PY_PACKAGES+=("redis>=5,<9")
# HTTP transport: brotli and zstandard make the br and zstd replies the tests and bench/ send.
PY_PACKAGES+=("brotli>=1.1" "zstandard>=0.22")
# MCP: the official SDK as peer (FastMCP servers, ClientSession) with uvicorn for its HTTP server.
PY_PACKAGES+=("mcp>=1.9,<2" "uvicorn:uvicorn")
# HTML to Markdown: markdown-it-py (CommonMark preset, table plugin) reads the output back in the tests.
PY_PACKAGES+=("markdown_it:markdown-it-py>=3,<5")

# Type stubs: stubtest (from mypy) checks them against the built module; basedpyright
# checks their completeness; both type-check the examples and the README's snippets.
PY_PACKAGES+=("mypy>=2.5,<3" "basedpyright>=1.40,<2")

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Loader fixtures' producers and oracles, as module:requirement pairs.
PY_PACKAGES+=(
  "reportlab:reportlab>=4,<6" "docx:python-docx>=1.1,<2" "nbformat:nbformat>=5.9,<6" "pypdf:pypdf>=4,<8"
  "pymupdf:pymupdf" "markdownify:markdownify>=0.13,<2" "html2text:html2text>=2024.2"
  "moto:moto[server]>=5.0,<6" "flask:moto[server]>=5.0,<6" "boto3:boto3" "requests:requests" "lxml:lxml"
)

# Service loaders: graphql-core parses the Linear fake's queries; PyGithub is the issues benchmark's reference.
PY_PACKAGES+=("graphql:graphql-core>=3.2,<4" "github:PyGithub>=2,<3")

# HNSW benchmark references: hnswlib (an sdist that compiles here), faiss-cpu,
# ScaNN and usearch. Only bench/ imports them.
PY_PACKAGES+=("hnswlib>=0.8,<0.9" "faiss:faiss-cpu>=1.8,<2" "scann==1.4.2" "usearch>=2.16,<3")
# Its real sentence embeddings (bench/real_sentences.py): the minilm model runs
# on onnxruntime (tokenizers before and from 1.0 both serve). e5 and mpnet ship
# no ONNX weights: exporting them once needs torch==2.13.0, transformers and
# onnx, which QV_BENCH_EXPORT=1 installs too (torch is large); without them
# those sets are skipped.
PY_PACKAGES+=("onnxruntime>=1.17" "tokenizers>=0.15" "huggingface_hub:huggingface-hub>=0.20")
if [ "${QV_BENCH_EXPORT:-0}" = 1 ]; then
  PY_PACKAGES+=("torch==2.13.0" "transformers>=4.40" "onnx>=1.16")
fi

# Each entry is a requirement, or module:requirement where the module's name
# is not the requirement's own.
PY=${PYTHON:-python3}
need=()
for p in "${PY_PACKAGES[@]}"; do
  if [[ $p == *:* ]]; then
    mod=${p%%:*}; req=${p#*:}
  else
    mod=${p%%[=<>]*}; mod=${mod//-/_}; req=$p
  fi
  "$PY" -c "import importlib.util,sys; sys.exit(0 if importlib.util.find_spec('$mod') else 1)" 2>/dev/null || need+=("$req")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: pip installing ${need[*]}"
  "$PY" -m pip install -q "${need[@]}"
fi

# Remote vector stores: a Chroma 0.6 server (v1 API) in its own virtual
# environment, so its many pins never touch ours (tests/py/fixtures/chroma.py).
CHROMA_VENV=${QV_CHROMA_VENV:-$HOME/.cache/quorvane/chroma-0.6}
if [ ! -x "$CHROMA_VENV/bin/chroma" ]; then
  echo "setup: installing chromadb into $CHROMA_VENV"
  "$PY" -m venv "$CHROMA_VENV"
  "$CHROMA_VENV/bin/python" -m pip install -q "chromadb>=0.6,<0.7"
fi

# MCP interop: the SDK's 2.x release in a virtual environment of its own, beside
# this environment's packages (tests/py/fixtures/mcp.py, mcp2_python).
MCP2_VERSION=2.3.0
MCP2_VENV=${QV_MCP2_VENV:-$HOME/.cache/quorvane/mcp-$MCP2_VERSION}
if [ "$("$MCP2_VENV/bin/python" -c 'import importlib.metadata as m; print(m.version("mcp"))' 2>/dev/null)" != "$MCP2_VERSION" ]; then
  echo "setup: installing mcp $MCP2_VERSION into $MCP2_VENV"
  "$PY" -m venv --system-site-packages "$MCP2_VENV"
  "$MCP2_VENV/bin/python" -m pip install -q "mcp==$MCP2_VERSION"
fi
