/*
 * Pins the JSON shape of the records: the PageRecord key order, its image-only fields appearing
 * only when set, round trips of every other record, and the custom-extractions column encoding.
 */
#include "backend/storage/records.h"

#include <gtest/gtest.h>

namespace brightwren::storage {
namespace {

TEST(RecordsTest, PageRecordKeysInOrderAndImageFieldsOnlyWhenSet) {
  PageRecord page;
  page.URL = "https://a.test/";
  page.Outlinks = 3;
  page.CustomExtractions = {{"sku", "42"}};
  Json j = page;
  std::string keys;
  // The key string follows insertion order, matching the order to_json writes the keys.
  for (const auto& [key, value] : j.items()) keys += key + ",";
  EXPECT_EQ(keys,
            "url,title,statusCode,responseTimeMs,ttfbMs,redirectUrl,links,h1,h1Count,h2,h2Count,"
            "wordCount,textRatio,bodyHash,description,canonical,indexable,charset,depth,inlinks,"
            "uniqueInlinks,pageRank,customExtractions,imagesCount,relPrev,relNext,screenshotPath,"
            "inSitemap,isExternal,");
  // Setting the three image-only fields adds their keys after "isExternal". "altText" comes last,
  // and reading back gives an equal record.
  page.ContentType = "image/png";
  page.SizeBytes = 10;
  page.AltText = "alt";
  j = page;
  EXPECT_EQ(j.back(), "alt");
  EXPECT_EQ(j.get<PageRecord>(), page);
}

TEST(RecordsTest, OtherRecordsRoundTrip) {
  // Aggregate initialisation follows the field declaration order in each struct.
  LinkRecord link{"a", "b", "c", "nofollow"};
  RedirectHopRecord hop{"a", 2, "b", "c", 301, 12, true};
  ImageRecord image{"p", "i", "alt", 200, "image/png", 5};
  ImageUpdateRecord update{"i", 404, "text/html", 0};
  HreflangRecord hreflang{"a", "en-GB", "b", false, true, false, 200};
  StructuredDataRecord data{"p", "Product", false, "missing @type", "{}"};
  EXPECT_EQ(Json(link).dump(), R"({"sourceUrl":"a","targetUrl":"b","anchorText":"c","linkType":"nofollow"})");
  EXPECT_EQ(Json(hop).dump(),
            R"({"initialUrl":"a","hopNumber":2,"sourceUrl":"b","targetUrl":"c","statusCode":301,"latencyMs":12,"isLoop":true})");
  EXPECT_EQ(Json(link).get<LinkRecord>(), link);
  EXPECT_EQ(Json(hop).get<RedirectHopRecord>(), hop);
  EXPECT_EQ(Json(image).get<ImageRecord>(), image);
  EXPECT_EQ(Json(update).get<ImageUpdateRecord>(), update);
  EXPECT_EQ(Json(hreflang).get<HreflangRecord>(), hreflang);
  EXPECT_EQ(Json(data).get<StructuredDataRecord>(), data);
}

TEST(RecordsTest, ExtractionsColumn) {
  EXPECT_EQ(EncodeExtractions({}), "{}");
  // Keys come out sorted, and the invalid byte becomes the replacement character rather than
  // failing.
  EXPECT_EQ(EncodeExtractions({{"b", "2"}, {"a", "\xff"}}), "{\"a\":\"\xEF\xBF\xBD\",\"b\":\"2\"}");
  EXPECT_EQ(DecodeExtractions(R"({"a":"1","n":5})"), (std::map<std::string, std::string>{{"a", "1"}}));
  // Unparsable text decodes to an empty map, not an error.
  EXPECT_TRUE(DecodeExtractions("not json").empty());
}

}  // namespace
}  // namespace brightwren::storage
