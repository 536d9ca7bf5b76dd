// GET /openapi.json: the reference kept in the web folder, with the API version the service
// gives in /rest/info.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json_reader.h"
#include "core/version.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(KVITRA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using ApiReferenceTest = testing::ServiceTest;

TEST_F(ApiReferenceTest, ServesTheReferenceOfItsApiVersion) {
  const std::string kept = SourceFile("static/openapi.json");
  ASSERT_FALSE(kept.empty());
  // The test's folder does not hold the reference by itself; it has to be written there before the
  // request.
  dir_.Write("static/openapi.json", kept);

  testing::HttpAnswer a = Call("GET", "/openapi.json");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.Header("Content-Type").starts_with("application/json"));
  auto doc = ParseJson(a.body);
  ASSERT_TRUE(doc) << a.body.substr(0, 200);
  EXPECT_EQ(doc->Root().Find("openapi")->StringValue(), "3.1.0");
  EXPECT_EQ(doc->Root().Find("info")->Find("version")->StringValue(), kApiVersion);

  // The reference was served above without a registration. Both answers are compared with the same
  // constant, so the two versions cannot drift apart.
  Register();
  auto info = ParseJson(Call("GET", "/rest/info").body);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Root().Find("apiVersion")->StringValue(), kApiVersion);
}

// Nothing is written to the folder here, so the route finds no file and must answer with an error
// instead of an empty 200.
TEST_F(ApiReferenceTest, AMissingReferenceIsAnError) {
  testing::HttpAnswer a = Call("GET", "/openapi.json");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("INTERNAL_ERROR"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace kvitra::web
