/*
 * Converts the crawl-row records to and from JSON objects and encodes the custom-extractions
 * column. Each to_json builds its object in a fixed key order, which the tests pin; each from_json
 * reads the same keys one at a time through ReadField. A PageRecord's three image-only fields are
 * added after the rest, and only when set, so ordinary page rows carry none of them. The
 * extractions column goes through a JSON object of strings in both directions.
 */
#include "backend/storage/records.h"

namespace brightwren::storage {

// The key "links" carries Outlinks; from_json must read it under the same name.
void to_json(Json& j, const PageRecord& r) {
  j = Json{
      {"url", r.URL},
      {"title", r.Title},
      {"statusCode", r.StatusCode},
      {"responseTimeMs", r.ResponseTimeMs},
      {"ttfbMs", r.TTFBMs},
      {"redirectUrl", r.RedirectURL},
      {"links", r.Outlinks},
      {"h1", r.H1},
      {"h1Count", r.H1Count},
      {"h2", r.H2},
      {"h2Count", r.H2Count},
      {"wordCount", r.WordCount},
      {"textRatio", r.TextRatio},
      {"bodyHash", r.BodyHash},
      {"description", r.Description},
      {"canonical", r.Canonical},
      {"indexable", r.Indexable},
      {"charset", r.Charset},
      {"depth", r.Depth},
      {"inlinks", r.Inlinks},
      {"uniqueInlinks", r.UniqueInlinks},
      {"pageRank", r.PageRank},
      {"customExtractions", r.CustomExtractions},
      {"imagesCount", r.ImagesCount},
      {"relPrev", r.RelPrev},
      {"relNext", r.RelNext},
      {"screenshotPath", r.ScreenshotPath},
      {"inSitemap", r.InSitemap},
      {"isExternal", r.IsExternal},
  };
  // Assigned after the initializer, so when present these follow "isExternal" in this order. A
  // SizeBytes of 0 is left out, and reading it back gives the same 0, so the round trip still
  // holds.
  if (!r.ContentType.empty()) j["contentType"] = r.ContentType;
  if (r.SizeBytes != 0) j["sizeBytes"] = r.SizeBytes;
  if (!r.AltText.empty()) j["altText"] = r.AltText;
}

void from_json(const Json& j, PageRecord& r) {
  ReadField(j, "url", r.URL);
  ReadField(j, "title", r.Title);
  ReadField(j, "statusCode", r.StatusCode);
  ReadField(j, "responseTimeMs", r.ResponseTimeMs);
  ReadField(j, "ttfbMs", r.TTFBMs);
  ReadField(j, "redirectUrl", r.RedirectURL);
  // Matches the "links" key that to_json writes for Outlinks.
  ReadField(j, "links", r.Outlinks);
  ReadField(j, "h1", r.H1);
  ReadField(j, "h1Count", r.H1Count);
  ReadField(j, "h2", r.H2);
  ReadField(j, "h2Count", r.H2Count);
  ReadField(j, "wordCount", r.WordCount);
  ReadField(j, "textRatio", r.TextRatio);
  ReadField(j, "bodyHash", r.BodyHash);
  ReadField(j, "description", r.Description);
  ReadField(j, "canonical", r.Canonical);
  ReadField(j, "indexable", r.Indexable);
  ReadField(j, "charset", r.Charset);
  ReadField(j, "depth", r.Depth);
  ReadField(j, "inlinks", r.Inlinks);
  ReadField(j, "uniqueInlinks", r.UniqueInlinks);
  ReadField(j, "pageRank", r.PageRank);
  ReadField(j, "customExtractions", r.CustomExtractions);
  ReadField(j, "imagesCount", r.ImagesCount);
  ReadField(j, "relPrev", r.RelPrev);
  ReadField(j, "relNext", r.RelNext);
  ReadField(j, "screenshotPath", r.ScreenshotPath);
  ReadField(j, "inSitemap", r.InSitemap);
  ReadField(j, "isExternal", r.IsExternal);
  // to_json leaves these three out when empty or zero, so the round trip depends on each field
  // staying at its zero value when its key is absent.
  ReadField(j, "contentType", r.ContentType);
  ReadField(j, "sizeBytes", r.SizeBytes);
  ReadField(j, "altText", r.AltText);
}

void to_json(Json& j, const LinkRecord& r) {
  j = Json{{"sourceUrl", r.SourceURL}, {"targetUrl", r.TargetURL},
           {"anchorText", r.AnchorText}, {"linkType", r.LinkType}};
}

void from_json(const Json& j, LinkRecord& r) {
  ReadField(j, "sourceUrl", r.SourceURL);
  ReadField(j, "targetUrl", r.TargetURL);
  ReadField(j, "anchorText", r.AnchorText);
  ReadField(j, "linkType", r.LinkType);
}

void to_json(Json& j, const RedirectHopRecord& r) {
  j = Json{{"initialUrl", r.InitialURL}, {"hopNumber", r.HopNumber},
           {"sourceUrl", r.SourceURL},   {"targetUrl", r.TargetURL},
           {"statusCode", r.StatusCode}, {"latencyMs", r.LatencyMs},
           {"isLoop", r.IsLoop}};
}

void from_json(const Json& j, RedirectHopRecord& r) {
  ReadField(j, "initialUrl", r.InitialURL);
  ReadField(j, "hopNumber", r.HopNumber);
  ReadField(j, "sourceUrl", r.SourceURL);
  ReadField(j, "targetUrl", r.TargetURL);
  ReadField(j, "statusCode", r.StatusCode);
  ReadField(j, "latencyMs", r.LatencyMs);
  ReadField(j, "isLoop", r.IsLoop);
}

void to_json(Json& j, const ImageRecord& r) {
  j = Json{{"pageUrl", r.PageURL},       {"imageUrl", r.ImageURL},
           {"altText", r.AltText},       {"statusCode", r.StatusCode},
           {"contentType", r.ContentType}, {"sizeBytes", r.SizeBytes}};
}

void from_json(const Json& j, ImageRecord& r) {
  ReadField(j, "pageUrl", r.PageURL);
  ReadField(j, "imageUrl", r.ImageURL);
  ReadField(j, "altText", r.AltText);
  ReadField(j, "statusCode", r.StatusCode);
  ReadField(j, "contentType", r.ContentType);
  ReadField(j, "sizeBytes", r.SizeBytes);
}

void to_json(Json& j, const ImageUpdateRecord& r) {
  j = Json{{"imageUrl", r.ImageURL}, {"statusCode", r.StatusCode},
           {"contentType", r.ContentType}, {"sizeBytes", r.SizeBytes}};
}

void from_json(const Json& j, ImageUpdateRecord& r) {
  ReadField(j, "imageUrl", r.ImageURL);
  ReadField(j, "statusCode", r.StatusCode);
  ReadField(j, "contentType", r.ContentType);
  ReadField(j, "sizeBytes", r.SizeBytes);
}

void to_json(Json& j, const HreflangRecord& r) {
  j = Json{{"sourceUrl", r.SourceURL},     {"lang", r.Lang},
           {"targetUrl", r.TargetURL},     {"isValidLang", r.IsValidLang},
           {"isSelfRef", r.IsSelfRef},     {"isReciprocal", r.IsReciprocal},
           {"targetStatus", r.TargetStatus}};
}

void from_json(const Json& j, HreflangRecord& r) {
  ReadField(j, "sourceUrl", r.SourceURL);
  ReadField(j, "lang", r.Lang);
  ReadField(j, "targetUrl", r.TargetURL);
  ReadField(j, "isValidLang", r.IsValidLang);
  ReadField(j, "isSelfRef", r.IsSelfRef);
  ReadField(j, "isReciprocal", r.IsReciprocal);
  ReadField(j, "targetStatus", r.TargetStatus);
}

// RawJSON goes out as a JSON string, not as a nested object.
void to_json(Json& j, const StructuredDataRecord& r) {
  j = Json{{"pageUrl", r.PageURL}, {"schemaType", r.SchemaType}, {"isValid", r.IsValid},
           {"errorMsg", r.ErrorMsg}, {"rawJson", r.RawJSON}};
}

void from_json(const Json& j, StructuredDataRecord& r) {
  ReadField(j, "pageUrl", r.PageURL);
  ReadField(j, "schemaType", r.SchemaType);
  ReadField(j, "isValid", r.IsValid);
  ReadField(j, "errorMsg", r.ErrorMsg);
  ReadField(j, "rawJson", r.RawJSON);
}

// An empty map gives the literal "{}" without building a Json value.
std::string EncodeExtractions(const std::map<std::string, std::string>& values) {
  if (values.empty()) return "{}";
  // Invalid UTF-8 from a page is replaced rather than failing the row.
  return Json(values).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::map<std::string, std::string> DecodeExtractions(std::string_view text) {
  std::map<std::string, std::string> out;
  // With exceptions disabled, malformed text yields a discarded value rather than throwing, and
  // the object check below turns it into an empty map.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  // Non-string values are dropped: {"a":"1","n":5} decodes to {a:"1"}.
  for (const auto& [key, value] : j.items())
    if (value.is_string()) out.emplace(key, value.get<std::string>());
  return out;
}

}  // namespace brightwren::storage
