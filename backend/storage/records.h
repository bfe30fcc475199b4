#pragma once

// In-memory rows of the crawl database, also sent to the interface as JSON
// objects with the keys below (in this order). No record carries the `id`
// column (nor the `created_at` column that files of earlier builds have).

#include <cstdint>
#include <map>
#include <string>

#include "backend/json.h"

namespace brightwren::storage {

// One row of `pages`; also the rows of the image and external-link views,
// which fill the three image-only fields at the end.
struct PageRecord {
  std::string URL;
  std::string Title;
  int64_t StatusCode = 0;
  int64_t ResponseTimeMs = 0;
  int64_t TTFBMs = 0;
  std::string RedirectURL;
  int64_t Outlinks = 0;
  std::string H1;
  int64_t H1Count = 0;
  std::string H2;
  int64_t H2Count = 0;
  int64_t WordCount = 0;
  double TextRatio = 0;
  std::string BodyHash;
  std::string Description;
  std::string Canonical;
  bool Indexable = false;
  std::string Charset;
  int64_t Depth = 0;
  int64_t Inlinks = 0;
  int64_t UniqueInlinks = 0;
  double PageRank = 0;
  std::map<std::string, std::string> CustomExtractions;
  int64_t ImagesCount = 0;
  std::string RelPrev;
  std::string RelNext;
  std::string ScreenshotPath;
  bool InSitemap = false;
  bool IsExternal = false;
  // The media type of a page's response ("text/html", "application/pdf"),
  // lower-cased; "" when unknown. Also an image's type in the image view.
  // Left out of the JSON when empty.
  std::string ContentType;
  // Image view only; left out of the JSON when empty or zero.
  int64_t SizeBytes = 0;
  std::string AltText;

  bool operator==(const PageRecord&) const = default;
};

struct LinkRecord {
  std::string SourceURL;
  std::string TargetURL;
  std::string AnchorText;
  std::string LinkType;  // "internal", "external", "nofollow" or "iframe"

  bool operator==(const LinkRecord&) const = default;
};

struct RedirectHopRecord {
  std::string InitialURL;
  int64_t HopNumber = 0;
  std::string SourceURL;
  std::string TargetURL;
  int64_t StatusCode = 0;
  int64_t LatencyMs = 0;
  bool IsLoop = false;

  bool operator==(const RedirectHopRecord&) const = default;
};

struct ImageRecord {
  std::string PageURL;
  std::string ImageURL;
  std::string AltText;
  int64_t StatusCode = 0;
  std::string ContentType;
  int64_t SizeBytes = 0;

  bool operator==(const ImageRecord&) const = default;
};

// The result of checking one image URL, applied to every `images` row with
// that URL.
struct ImageUpdateRecord {
  std::string ImageURL;
  int64_t StatusCode = 0;
  std::string ContentType;
  int64_t SizeBytes = 0;

  bool operator==(const ImageUpdateRecord&) const = default;
};

struct HreflangRecord {
  std::string SourceURL;
  std::string Lang;
  std::string TargetURL;
  bool IsValidLang = true;
  bool IsSelfRef = false;
  bool IsReciprocal = false;
  int64_t TargetStatus = 0;

  bool operator==(const HreflangRecord&) const = default;
};

struct StructuredDataRecord {
  std::string PageURL;
  std::string SchemaType;
  bool IsValid = true;
  std::string ErrorMsg;
  std::string RawJSON;

  bool operator==(const StructuredDataRecord&) const = default;
};

// JSON conversions (nlohmann's ADL hooks). Reading tolerates absent keys,
// which keep the field's zero value, and throws nlohmann::json::exception on
// a value of the wrong type.
void to_json(Json& j, const PageRecord& r);
void from_json(const Json& j, PageRecord& r);
void to_json(Json& j, const LinkRecord& r);
void from_json(const Json& j, LinkRecord& r);
void to_json(Json& j, const RedirectHopRecord& r);
void from_json(const Json& j, RedirectHopRecord& r);
void to_json(Json& j, const ImageRecord& r);
void from_json(const Json& j, ImageRecord& r);
void to_json(Json& j, const ImageUpdateRecord& r);
void from_json(const Json& j, ImageUpdateRecord& r);
void to_json(Json& j, const HreflangRecord& r);
void from_json(const Json& j, HreflangRecord& r);
void to_json(Json& j, const StructuredDataRecord& r);
void from_json(const Json& j, StructuredDataRecord& r);

// The `custom_extractions` column: a JSON object of strings ("{}" when empty).
std::string EncodeExtractions(const std::map<std::string, std::string>& values);
std::map<std::string, std::string> DecodeExtractions(std::string_view text);

}  // namespace brightwren::storage
