/*
 * Converts an Item to and from a JSON object keyed url, depth and priority, reading each key with
 * at() rather than defaulting.
 */
#include "backend/frontier/item.h"

namespace brightwren::frontier {

void to_json(Json& j, const Item& item) {
  j = Json{{"url", item.URL}, {"depth", item.Depth}, {"priority", item.Priority}};
}

void from_json(const Json& j, Item& item) {
  j.at("url").get_to(item.URL);
  j.at("depth").get_to(item.Depth);
  j.at("priority").get_to(item.Priority);
}

}  // namespace brightwren::frontier
