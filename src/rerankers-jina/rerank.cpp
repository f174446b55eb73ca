#include "rerankers-jina/rerank.hpp"

template class qv::providers::RerankClient<qv::rerankers::jina::JinaRerankConfig>;
