#include "core/prompt_template.hpp"

#include <fmt/format.h>

#include "core/message_text.hpp"
#include "json/reader.hpp"
#include "par/bounded_cache.hpp"
#include "template/template.hpp"

namespace qv::core {

namespace {

// Compiled role templates by their text: formatting the same prompt again
// skips the parse. A text that fails to compile is never stored, so its error
// comes back unchanged every time.
const tmpl::Template& compiled_template(const std::string& text, std::optional<tmpl::Template>& slot) {
  constexpr std::size_t kMaxCachedText = 64 * 1024;
  static par::BoundedCache<tmpl::Template> cache([] {
    par::BoundedCache<tmpl::Template>::Options options;
    options.capacity = 512;
    return options;
  }());
  if (text.size() <= kMaxCachedText) {
    if (auto hit = cache.get(text)) return slot.emplace(std::move(*hit));
  }
  slot.emplace(tmpl::Template::compile(text, "<string>"));
  if (text.size() <= kMaxCachedText) cache.put(text, *slot);
  return *slot;
}

}  // namespace

PromptValue prompt_template_format(const ChatPromptTemplate& t, const Json& variables) {
  // Without partials the variables are the context as they are: no copy.
  Json merged;
  const bool merge = !t.partials.empty() || !variables.is_object();
  if (merge) {
    merged = Json::object();
    for (const auto& [k, v] : t.partials) merged[k] = v;
    if (variables.is_object())
      for (const auto& [k, v] : variables.items()) merged[k] = v;
  }
  const Json& context = merge ? merged : variables;
  PromptValue out;
  out.items.reserve(t.entries.size());
  for (const auto& entry : t.entries) {
    if (const auto* slot = std::get_if<PromptSlot>(&entry)) {
      out.items.emplace_back(*slot);
      continue;
    }
    const auto& role = std::get<PromptRoleEntry>(entry);
    try {
      std::optional<tmpl::Template> slot;
      const auto& compiled = compiled_template(role.template_text, slot);
      out.items.emplace_back(message_from_text(role.role, compiled.render(context)));
    } catch (const tmpl::TemplateError& e) {
      throw Error::template_error(e.what());
    }
  }
  return out;
}

void prompt_value_fill_placeholder(PromptValue& value, std::string_view name, const std::vector<Message>& messages) {
  PromptValue filled;
  bool matched = false;
  for (const auto& item : value.items) {
    const auto* slot = std::get_if<PromptSlot>(&item);
    if (slot && slot->name == name) {
      matched = true;
      for (const auto& m : messages) filled.items.emplace_back(m);
    } else {
      filled.items.push_back(item);
    }
  }
  if (!matched) throw Error::other(fmt::format("ChatPromptTemplate placeholder `{}` not found (or already filled)", name));
  value = std::move(filled);
}

std::vector<Message> prompt_value_into_messages(const PromptValue& value) {
  std::vector<Message> out;
  for (const auto& item : value.items) {
    if (const auto* m = std::get_if<Message>(&item)) {
      out.push_back(*m);
    } else if (const auto& slot = std::get<PromptSlot>(item); !slot.optional) {
      throw Error::other(fmt::format("ChatPromptTemplate required placeholder `{}` was never filled", slot.name));
    }
  }
  return out;
}

std::vector<std::string> prompt_template_placeholder_names(const ChatPromptTemplate& t) {
  std::vector<std::string> out;
  for (const auto& e : t.entries)
    if (const auto* slot = std::get_if<PromptSlot>(&e)) out.push_back(slot->name);
  return out;
}

ChatPromptTemplate prompt_template_concat(const ChatPromptTemplate& a, const ChatPromptTemplate& b) {
  ChatPromptTemplate out = a;
  out.entries.insert(out.entries.end(), b.entries.begin(), b.entries.end());
  for (const auto& [k, v] : b.partials) out.partials[k] = v;
  return out;
}

Json prompt_template_to_value(const ChatPromptTemplate& t) {
  Json messages = Json::array();
  for (const auto& e : t.entries) {
    if (const auto* slot = std::get_if<PromptSlot>(&e)) {
      Json s = {{"role", "placeholder"}, {"name", slot->name}};
      if (slot->optional) s["optional"] = true;
      messages.push_back(std::move(s));
    } else {
      const auto& r = std::get<PromptRoleEntry>(e);
      messages.push_back({{"role", role_name(r.role)}, {"template", r.template_text}});
    }
  }
  Json out = {{"messages", std::move(messages)}};
  if (!t.partials.empty()) {
    Json partials = Json::object();
    for (const auto& [k, v] : t.partials) partials[k] = v;
    out["partials"] = std::move(partials);
  }
  return out;
}

std::string prompt_template_to_json(const ChatPromptTemplate& t) {
  try {
    return prompt_template_to_value(t).dump(2);
  } catch (const std::exception& e) {
    throw Error::other(fmt::format("ChatPromptTemplate::to_json: {}", e.what()));
  }
}

ChatPromptTemplate prompt_template_from_json_value(const Json& value) {
  if (!value.is_object() || !value.contains("messages") || !value["messages"].is_array())
    throw Error::other("ChatPromptTemplate: missing `messages` array");
  ChatPromptTemplate t;
  const Json& messages = value["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string())
      throw Error::other(fmt::format("messages[{}]: missing `role`", i));
    const std::string role = m["role"].get<std::string>();
    if (role == "placeholder") {
      if (!m.contains("name") || !m["name"].is_string())
        throw Error::other(fmt::format("messages[{}]: placeholder needs `name`", i));
      const bool optional = m.contains("optional") && m["optional"].is_boolean() && m["optional"].get<bool>();
      t.entries.emplace_back(PromptSlot{m["name"].get<std::string>(), optional});
      continue;
    }
    const auto r = role_from_name(role);
    if (!r) throw Error::other(fmt::format("messages[{}]: unknown role `{}` (valid: system, user, assistant, placeholder)", i, role));
    if (!m.contains("template") || !m["template"].is_string())
      throw Error::other(fmt::format("messages[{}]: missing `template`", i));
    t.entries.emplace_back(PromptRoleEntry{*r, m["template"].get<std::string>()});
  }
  if (value.contains("partials") && value["partials"].is_object())
    for (const auto& [k, v] : value["partials"].items()) t.partials[k] = v;
  return t;
}

ChatPromptTemplate prompt_template_from_json(std::string_view text) {
  Json value;
  try {
    value = json::parse(text);
  } catch (const json::JsonError& e) {
    throw Error::other(fmt::format("ChatPromptTemplate::from_json: {}", e.what()));
  }
  return prompt_template_from_json_value(value);
}

}  // namespace qv::core
