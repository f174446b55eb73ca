#include "rerankers-voyage/rerank.hpp"

template class qv::providers::RerankClient<qv::rerankers::voyage::VoyageRerankConfig>;
