#include "backend/storage/records.h"

namespace brightwren::storage {

namespace {

// Reads `key` into `field` when present; absent keys leave the field alone.
template <typename T>
void read(const Json& j, const char* key, T& field) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
}

}  // namespace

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
  if (!r.ContentType.empty()) j["contentType"] = r.ContentType;
  if (r.SizeBytes != 0) j["sizeBytes"] = r.SizeBytes;
  if (!r.AltText.empty()) j["altText"] = r.AltText;
}

void from_json(const Json& j, PageRecord& r) {
  read(j, "url", r.URL);
  read(j, "title", r.Title);
  read(j, "statusCode", r.StatusCode);
  read(j, "responseTimeMs", r.ResponseTimeMs);
  read(j, "ttfbMs", r.TTFBMs);
  read(j, "redirectUrl", r.RedirectURL);
  read(j, "links", r.Outlinks);
  read(j, "h1", r.H1);
  read(j, "h1Count", r.H1Count);
  read(j, "h2", r.H2);
  read(j, "h2Count", r.H2Count);
  read(j, "wordCount", r.WordCount);
  read(j, "textRatio", r.TextRatio);
  read(j, "bodyHash", r.BodyHash);
  read(j, "description", r.Description);
  read(j, "canonical", r.Canonical);
  read(j, "indexable", r.Indexable);
  read(j, "charset", r.Charset);
  read(j, "depth", r.Depth);
  read(j, "inlinks", r.Inlinks);
  read(j, "uniqueInlinks", r.UniqueInlinks);
  read(j, "pageRank", r.PageRank);
  read(j, "customExtractions", r.CustomExtractions);
  read(j, "imagesCount", r.ImagesCount);
  read(j, "relPrev", r.RelPrev);
  read(j, "relNext", r.RelNext);
  read(j, "screenshotPath", r.ScreenshotPath);
  read(j, "inSitemap", r.InSitemap);
  read(j, "isExternal", r.IsExternal);
  read(j, "contentType", r.ContentType);
  read(j, "sizeBytes", r.SizeBytes);
  read(j, "altText", r.AltText);
}

void to_json(Json& j, const LinkRecord& r) {
  j = Json{{"sourceUrl", r.SourceURL}, {"targetUrl", r.TargetURL},
           {"anchorText", r.AnchorText}, {"linkType", r.LinkType}};
}

void from_json(const Json& j, LinkRecord& r) {
  read(j, "sourceUrl", r.SourceURL);
  read(j, "targetUrl", r.TargetURL);
  read(j, "anchorText", r.AnchorText);
  read(j, "linkType", r.LinkType);
}

void to_json(Json& j, const RedirectHopRecord& r) {
  j = Json{{"initialUrl", r.InitialURL}, {"hopNumber", r.HopNumber},
           {"sourceUrl", r.SourceURL},   {"targetUrl", r.TargetURL},
           {"statusCode", r.StatusCode}, {"latencyMs", r.LatencyMs},
           {"isLoop", r.IsLoop}};
}

void from_json(const Json& j, RedirectHopRecord& r) {
  read(j, "initialUrl", r.InitialURL);
  read(j, "hopNumber", r.HopNumber);
  read(j, "sourceUrl", r.SourceURL);
  read(j, "targetUrl", r.TargetURL);
  read(j, "statusCode", r.StatusCode);
  read(j, "latencyMs", r.LatencyMs);
  read(j, "isLoop", r.IsLoop);
}

void to_json(Json& j, const ImageRecord& r) {
  j = Json{{"pageUrl", r.PageURL},       {"imageUrl", r.ImageURL},
           {"altText", r.AltText},       {"statusCode", r.StatusCode},
           {"contentType", r.ContentType}, {"sizeBytes", r.SizeBytes}};
}

void from_json(const Json& j, ImageRecord& r) {
  read(j, "pageUrl", r.PageURL);
  read(j, "imageUrl", r.ImageURL);
  read(j, "altText", r.AltText);
  read(j, "statusCode", r.StatusCode);
  read(j, "contentType", r.ContentType);
  read(j, "sizeBytes", r.SizeBytes);
}

void to_json(Json& j, const ImageUpdateRecord& r) {
  j = Json{{"imageUrl", r.ImageURL}, {"statusCode", r.StatusCode},
           {"contentType", r.ContentType}, {"sizeBytes", r.SizeBytes}};
}

void from_json(const Json& j, ImageUpdateRecord& r) {
  read(j, "imageUrl", r.ImageURL);
  read(j, "statusCode", r.StatusCode);
  read(j, "contentType", r.ContentType);
  read(j, "sizeBytes", r.SizeBytes);
}

void to_json(Json& j, const HreflangRecord& r) {
  j = Json{{"sourceUrl", r.SourceURL},     {"lang", r.Lang},
           {"targetUrl", r.TargetURL},     {"isValidLang", r.IsValidLang},
           {"isSelfRef", r.IsSelfRef},     {"isReciprocal", r.IsReciprocal},
           {"targetStatus", r.TargetStatus}};
}

void from_json(const Json& j, HreflangRecord& r) {
  read(j, "sourceUrl", r.SourceURL);
  read(j, "lang", r.Lang);
  read(j, "targetUrl", r.TargetURL);
  read(j, "isValidLang", r.IsValidLang);
  read(j, "isSelfRef", r.IsSelfRef);
  read(j, "isReciprocal", r.IsReciprocal);
  read(j, "targetStatus", r.TargetStatus);
}

void to_json(Json& j, const StructuredDataRecord& r) {
  j = Json{{"pageUrl", r.PageURL}, {"schemaType", r.SchemaType}, {"isValid", r.IsValid},
           {"errorMsg", r.ErrorMsg}, {"rawJson", r.RawJSON}};
}

void from_json(const Json& j, StructuredDataRecord& r) {
  read(j, "pageUrl", r.PageURL);
  read(j, "schemaType", r.SchemaType);
  read(j, "isValid", r.IsValid);
  read(j, "errorMsg", r.ErrorMsg);
  read(j, "rawJson", r.RawJSON);
}

std::string EncodeExtractions(const std::map<std::string, std::string>& values) {
  if (values.empty()) return "{}";
  // Invalid UTF-8 from a page is replaced rather than failing the row.
  return Json(values).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::map<std::string, std::string> DecodeExtractions(std::string_view text) {
  std::map<std::string, std::string> out;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items())
    if (value.is_string()) out.emplace(key, value.get<std::string>());
  return out;
}

}  // namespace brightwren::storage
