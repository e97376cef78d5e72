// Where an s3:// object is fetched from and with which keys: the
// environment, the shared files and the options, in the AWS tools' order.

#include "source/aws_settings.h"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

using vintrel::resolve_s3;
using vintrel::source_options;

// Options with only an endpoint and a region set; used to show that options win over the
// environment.
source_options at(const std::string& endpoint, const std::string& region) {
  source_options options;
  options.endpoint_url = endpoint;
  options.region = region;
  return options;
}

// Builds a lookup over a fixed map, so resolve_s3 never reads the real process environment. Names
// not in the map give nullopt, and the map is captured by value so the function outlives the
// argument.
vintrel::environment env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(AwsSettings, ParsesIniSectionsKeysAndComments) {
  // Keys before any section are dropped, key names are lower-cased and values trimmed, including
  // "\r". Lines starting with # or ; are comments, a line without '=' is ignored, only the first
  // '=' splits, and section names are trimmed.
  const vintrel::ini_sections sections = vintrel::parse_ini(
      "top = ignored\n[default]\n  AWS_Access_Key_ID =  AK1 \r\n# comment = x\n; other\n"
      "[profile work]\naws_secret_access_key=a=b/c\nno equals sign\n[ spaced ]\nregion = eu-west-1\n");
  // Three sections: "top" belongs to none, and "[ spaced ]" is stored as "spaced".
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections.at("default").at("aws_access_key_id"), "AK1");
  EXPECT_EQ(sections.at("default").size(), 1u);
  EXPECT_EQ(sections.at("profile work").at("aws_secret_access_key"), "a=b/c");
  EXPECT_EQ(sections.at("spaced").at("region"), "eu-west-1");
}

TEST(AwsSettings, EncodesKeysAsTheSignatureExpects) {
  // Unreserved characters (letters, digits, - _ . ~) stay as they are. Space, + and % become %20,
  // %2B and %25. The flag decides whether '/' is kept (true) or encoded as %2F (false).
  EXPECT_EQ(vintrel::uri_encoded("a b/c+d~e_f.g-h%", true), "a%20b/c%2Bd~e_f.g-h%25");
  EXPECT_EQ(vintrel::uri_encoded("a/b", false), "a%2Fb");
  // Each UTF-8 byte is encoded on its own, in upper-case hex.
  EXPECT_EQ(vintrel::uri_encoded("\xc3\xa9", true), "%C3%A9");
}

TEST(AwsSettings, AddressesAwsVirtualHostedAndEndpointsPathStyle) {
  // The cases, in order, check these rules. The default region is us-east-1. AWS_REGION beats
  // AWS_DEFAULT_REGION. A bucket with a dot goes path-style. An endpoint's trailing slash is
  // dropped and addressing becomes path-style. AWS_ENDPOINT_URL_S3 beats AWS_ENDPOINT_URL. Options
  // beat the environment. A double slash in the key is kept.
  const struct {
    std::string url;
    std::map<std::string, std::string> env;
    source_options options;
    std::string http_url;
    std::string region;
  } cases[] = {
      {"s3://bkt/a/b c.tar", {}, {}, "https://bkt.s3.us-east-1.amazonaws.com/a/b%20c.tar", "us-east-1"},
      {"s3://bkt/k", {{"AWS_DEFAULT_REGION", "eu-west-1"}}, {}, "https://bkt.s3.eu-west-1.amazonaws.com/k", "eu-west-1"},
      {"s3://bkt/k", {{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, {},
       "https://bkt.s3.ap-south-1.amazonaws.com/k", "ap-south-1"},
      {"s3://my.bkt/k", {}, {}, "https://s3.us-east-1.amazonaws.com/my.bkt/k", "us-east-1"},
      {"s3://bkt/k", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"}}, {}, "http://127.0.0.1:9000/bkt/k", "us-east-1"},
      {"s3://bkt/k", {{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_S3", "http://b:2"}}, {},
       "http://b:2/bkt/k", "us-east-1"},
      {"s3://bkt/k//x", {{"AWS_ENDPOINT_URL", "http://a:1"}}, at("http://c:3", "r9"),
       "http://c:3/bkt/k//x", "r9"},
  };
  for (const auto& c : cases) {
    const vintrel::s3_target target = resolve_s3(c.url, c.options, env_of(c.env));
    EXPECT_EQ(target.http_url, c.http_url) << c.url;
    EXPECT_EQ(target.region, c.region) << c.url;
    // None of these environments hold keys, so every target is unsigned.
    EXPECT_TRUE(target.credentials.anonymous()) << c.url;
  }
}

TEST(AwsSettings, TakesKeysFromTheEnvironmentThenTheProfile) {
  fixtures::temp_dir dir;
  fixtures::write_text(dir.file("credentials"),
                       "[default]\naws_access_key_id = DEFAULTID\naws_secret_access_key = defaultsecret\n"
                       "[work]\naws_access_key_id = WORKID\naws_secret_access_key = worksecret\n"
                       "aws_session_token = worktoken\n");
  fixtures::write_text(dir.file("config"), "[profile work]\nregion = eu-north-1\n[profile cfg]\n"
                                           "aws_access_key_id = CFGID\naws_secret_access_key = cfgsecret\n");
  // The shared files are found through these variables, added to every case by the with helper.
  const std::map<std::string, std::string> files = {{"AWS_SHARED_CREDENTIALS_FILE", dir.file("credentials")},
                                                    {"AWS_CONFIG_FILE", dir.file("config")}};
  const auto with = [&](std::map<std::string, std::string> more) {
    more.insert(files.begin(), files.end());
    return env_of(more);
  };
  source_options work;
  work.profile = "work";
  // The cases, in order, check these rules. The default profile is used when none is named.
  // AWS_PROFILE picks keys from credentials and the region from config. Environment keys beat
  // AWS_PROFILE, but the profile's region still applies. options.profile beats environment keys. A
  // profile can live only in config as "[profile cfg]". With HOME pointing at a folder that has no
  // .aws folder, no credentials are found.
  const struct {
    vintrel::environment env;
    source_options options;
    std::string key_id, secret, token, origin, region;
  } cases[] = {
      {with({}), {}, "DEFAULTID", "defaultsecret", "", "profile 'default' in " + dir.file("credentials"), "us-east-1"},
      {with({{"AWS_PROFILE", "work"}}), {}, "WORKID", "worksecret", "worktoken",
       "profile 'work' in " + dir.file("credentials"), "eu-north-1"},
      {with({{"AWS_ACCESS_KEY_ID", "ENVID"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}, {"AWS_SESSION_TOKEN", "t"},
             {"AWS_PROFILE", "work"}}),
       {}, "ENVID", "envsecret", "t", "AWS_ACCESS_KEY_ID", "eu-north-1"},
      {with({{"AWS_ACCESS_KEY_ID", "ENVID"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}}), work, "WORKID", "worksecret",
       "worktoken", "profile 'work' in " + dir.file("credentials"), "eu-north-1"},
      {with({{"AWS_PROFILE", "cfg"}}), {}, "CFGID", "cfgsecret", "", "profile 'cfg' in " + dir.file("config"),
       "us-east-1"},
      {env_of({{"HOME", dir.str()}}), {}, "", "", "", "none (unsigned requests)", "us-east-1"},
  };
  for (const auto& c : cases) {
    const vintrel::s3_target target = resolve_s3("s3://b/k", c.options, c.env);
    EXPECT_EQ(target.credentials.access_key_id, c.key_id) << c.origin;
    EXPECT_EQ(target.credentials.secret_access_key, c.secret) << c.origin;
    EXPECT_EQ(target.credentials.session_token, c.token) << c.origin;
    EXPECT_EQ(target.credentials.origin, c.origin);
    EXPECT_EQ(target.region, c.region) << c.origin;
    // What a refusal tells to check never holds the secret.
    if (!c.secret.empty()) {
      EXPECT_EQ(target.what_to_check().find(c.secret), std::string::npos);
    }
  }
}

TEST(AwsSettings, RefusesWhatCannotBeSignedNamingTheUrl) {
  fixtures::temp_dir dir;
  // "half" has a key id without a secret, and "nokeys" has neither.
  fixtures::write_text(dir.file("credentials"), "[half]\naws_access_key_id = ID\n[nokeys]\nregion = x\n");
  // The cases are: a URL with no key, an empty bucket, half a key pair in the environment, a
  // missing profile, and profiles with too few keys.
  const struct {
    std::string url;
    std::map<std::string, std::string> env;
    std::string words;
  } cases[] = {
      {"s3://bucket", {}, "s3://bucket: an S3 URL is s3://bucket/key"},
      {"s3:///key", {}, "an S3 URL is s3://bucket/key"},
      {"s3://b/k", {{"AWS_ACCESS_KEY_ID", "ID"}}, "s3://b/k: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"s3://b/k", {{"AWS_SECRET_ACCESS_KEY", "sssecret"}}, "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
      {"s3://b/k", {{"AWS_PROFILE", "gone"}, {"AWS_SHARED_CREDENTIALS_FILE", dir.file("credentials")}},
       "AWS profile 'gone' is in neither " + dir.file("credentials")},
      {"s3://b/k", {{"AWS_PROFILE", "half"}, {"AWS_SHARED_CREDENTIALS_FILE", dir.file("credentials")}},
       "has aws_access_key_id but no aws_secret_access_key"},
      {"s3://b/k", {{"AWS_PROFILE", "nokeys"}, {"AWS_SHARED_CREDENTIALS_FILE", dir.file("credentials")}},
       "AWS profile 'nokeys' has no aws_access_key_id"},
  };
  for (const auto& c : cases) {
    try {
      resolve_s3(c.url, {}, env_of(c.env));
      ADD_FAILURE() << c.words << ": resolved";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
      // The secret set in the environment must never show up in the error message.
      EXPECT_EQ(std::string(e.what()).find("sssecret"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
