#include "rerankers-cohere/rerank.hpp"

template class qv::providers::RerankClient<qv::rerankers::cohere::CohereRerankConfig>;
