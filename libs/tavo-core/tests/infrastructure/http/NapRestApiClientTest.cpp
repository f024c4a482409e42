#include "infrastructure/http/NapRestApiClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/Utf8.h"
#include "infrastructure/http/HttpClientFactory.h"
#include "support/LogCapture.h"
#include "support/RestApiStandIn.h"

namespace {

using namespace tavo::core::infra::http;
using tavo::core::domain::DocumentType;
using tavo::core::domain::FileDocumentType;
using tavo::core::domain::FileType;
using tavo::core::domain::NapIdentifierType;
using tavo::test::LogCapture;
using tavo::test::Reply;
using tavo::test::RestApiStandIn;
namespace utf8 = tavo::core::common::utf8;

constexpr const char* kKey = "sk-live-5e3cr3t-ApiKey";

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

SendDeclarationRequest sampleRequest() {
    SendDeclarationRequest r;
    r.serviceDocumentType = DocumentType::DEC_1_6;
    r.taxPeriodFrom = "03";
    r.taxPeriodTo = "03";
    r.year = "2024";
    r.insuranceFund = 1;
    r.userPin = "8001010000";
    r.userPinType = NapIdentifierType::IND_EGN;
    r.userSignature = {0xDE, 0xAD};
    r.taxpayerPin = "123456789";
    r.taxpayerPinType = NapIdentifierType::BUS_BULSTAT;
    SignedFile a;
    a.fileName = "декл1.txt";
    a.fileType = FileType::TXT;
    a.fileSize = 3;
    a.content = bytes("abc");
    a.pkcs7 = {1, 2, 3};
    a.fileDocumentType = FileDocumentType::DEC_1;
    a.numRecords = 12;
    SignedFile b = a;
    b.fileName = "d6 \"q\".txt";
    b.content = bytes("hello");
    b.fileSize = 5;
    b.pkcs7 = {0xFF};
    b.fileDocumentType = FileDocumentType::DEC_6;
    b.numRecords = 0;
    r.files = {a, b};
    return r;
}

struct RestClientTest : ::testing::Test {
    LogCapture log;
    RestApiStandIn api;
    std::unique_ptr<HttpClient> http = HttpClientFactory::forNapRestApi();

    NapRestApiClient client(const std::string& key = kKey) {
        return NapRestApiClient(*http, RestApiStandIn::productionSubmitUrl(), RestApiStandIn::productionResultUrl(),
                                key);
    }
};

TEST_F(RestClientTest, SubmitSendsTheExactBodyAndHeaders) {
    auto answer = client().submit(sampleRequest());
    ASSERT_TRUE(answer.ok) << answer.error;
    auto sent = api.submits();
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Host"), "api.nra.bg");
    EXPECT_EQ(r.body, R"({"files":[{"base64EncodedPkcs7":"AQID","fileContentBase64":"YWJj","fileDocumentType":"DEC_1",)"
                      R"("fileName":"декл1.txt","fileSize":3,"fileType":"txt","numRecords":12},)"
                      R"({"base64EncodedPkcs7":"/w==","fileContentBase64":"aGVsbG8=","fileDocumentType":"DEC_6",)"
                      R"("fileName":"d6 \"q\".txt","fileSize":5,"fileType":"txt","numRecords":0}],)"
                      R"("insuranceFund":1,"serviceDocumentType":"DEC_1_6","taxPeriodFrom":"03","taxPeriodTo":"03",)"
                      R"("taxpayerPin":"123456789","taxpayerPinType":"BUS_BULSTAT","userPin":"8001010000",)"
                      R"("userPinType":"IND_EGN","userSignatureBase64":"3q0=","year":"2024"})");
    // The same bytes as the system's own serialiser writes the parsed value:
    // compact, members in ascending order, UTF-8 unescaped.
    EXPECT_EQ(nlohmann::json::parse(r.body).dump(), r.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.headerCount("Authorization"), 1u);
    EXPECT_EQ(r.header("User-Agent"), "TavoAgentC/0.1");
}

TEST_F(RestClientTest, OptionalMembersFollowTheRequest) {
    SendDeclarationRequest r = sampleRequest();
    r.taxPeriodFrom.clear();
    r.taxPeriodTo.clear();
    r.year.clear();
    r.insuranceFund = 0;
    r.files.resize(1);
    r.files[0].numRecords = 0;
    r.files[0].fileType = FileType::NONE;
    r.userSignature.clear();
    ASSERT_TRUE(client().submit(r).ok);
    r.files.clear();
    ASSERT_TRUE(client().submit(r).ok);
    auto sent = api.submits();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              R"({"files":[{"base64EncodedPkcs7":"AQID","fileContentBase64":"YWJj","fileDocumentType":"DEC_1",)"
              R"("fileName":"декл1.txt","fileSize":3,"fileType":"","numRecords":0}],"insuranceFund":0,)"
              R"("serviceDocumentType":"DEC_1_6","taxpayerPin":"123456789","taxpayerPinType":"BUS_BULSTAT",)"
              R"("userPin":"8001010000","userPinType":"IND_EGN","userSignatureBase64":""})");
    EXPECT_EQ(nlohmann::json::parse(sent[1].body)["files"], nlohmann::json::array());
}

TEST_F(RestClientTest, CheckStatusSendsDigitsAsANumberAndEverythingElseAsText) {
    struct Case {
        const char* id;
        nlohmann::json sent;
    };
    const Case cases[] = {
        {"00123", 123},
        {"  42x", 42},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", "18446744073709551616"},
        {"A12", "A12"},
        {"-1", "-1"},
        {"+5", "+5"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        api.journal().clear();
        client().checkStatus(c.id, "987654321", NapIdentifierType::BUS_BULSTAT, "8001010000",
                             NapIdentifierType::IND_EGN, {0x30, 0x82});
        auto sent = api.results();
        ASSERT_EQ(sent.size(), 1u);
        nlohmann::json expected = {
            {"documentId", c.sent},    {"taxpayerPin", "987654321"}, {"taxpayerPinType", "BUS_BULSTAT"},
            {"userPin", "8001010000"}, {"userPinType", "IND_EGN"},   {"userSignatureBase64", "MII="}};
        EXPECT_EQ(sent[0].body, expected.dump());
        EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kKey);
        EXPECT_EQ(sent[0].header("Accept"), "application/json");
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    }
}

TEST_F(RestClientTest, AnswersMapToTheRecord) {
    const std::string cyrillic1000 = [] {
        std::string s = "x";  // one byte first: byte 600 falls inside a letter
        while (s.size() < 1000) s += "Я";
        return s.substr(0, 999) + "!";
    }();
    const std::string ascii1000(1000, 'e');
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        std::string documentId;
        std::string error;
    };
    const Case cases[] = {
        {"success", Reply::json(R"({"documentId":"77","entryNumber":"ВХ-1","entryDate":"2024-01-02"})"), true, "77",
         ""},
        {"numeric id", Reply::json(R"({"documentId":12345})"), true, "12345", ""},
        {"id and message", Reply::json(R"({"documentId":"5","errorMessage":"внимание"})"), true, "5", "внимание"},
        {"agency error", Reply::json(R"({"errorMessage":"Невалиден подпис"})"), false, "", "Невалиден подпис"},
        {"structured error", Reply::json(R"({"errorMessage":{"code":7,"text":"лошо"}})"), false, "",
         R"({"code":7,"text":"лошо"})"},
        {"array", Reply::json("[1,2]"), false, "", ""},
        {"float id", Reply::json(R"({"documentId":12.5})"), false, "", ""},
        {"500 ascii", Reply::text(ascii1000, 500), false, "", "HTTP 500 — " + ascii1000.substr(0, 600)},
        {"500 cyrillic", Reply::text(cyrillic1000, 500), false, "", "HTTP 500 — " + cyrillic1000.substr(0, 599)},
        {"401 empty", Reply::text("", 401), false, "", "HTTP 401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.setSubmitReply(c.reply);
        auto answer = client().submit(sampleRequest());
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.documentId, c.documentId);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_EQ(answer.httpStatus, c.reply.status);
        EXPECT_EQ(answer.rawBody, c.reply.body);
        EXPECT_TRUE(utf8::isValid(answer.error));
    }
    api.setSubmitReply(Reply::json("<html>oops</html>"));
    auto answer = client().submit(sampleRequest());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error.rfind("json parse: ", 0), 0u) << answer.error;
    EXPECT_TRUE(log.contains("NapRestApiClient::submit failed: json parse: "));
    EXPECT_TRUE(log.contains("NapRestApiClient::submit ok, doc=77"));
}

TEST_F(RestClientTest, CheckStatusReadsTheSameAnswers) {
    api.setResultReply(Reply::json(R"({"documentId":"9","entryNumber":"N","entryDate":"D","base64HtmlResult":"PGI+",)"
                                   R"("base64FullHtmlResultInfo":"PGk+","base64Result":"dA=="})"));
    auto answer = client().checkStatus("9", "1", NapIdentifierType::UNKNOWN, "2", NapIdentifierType::UNKNOWN, {});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.entryNumber, "N");
    EXPECT_EQ(answer.entryDate, "D");
    EXPECT_EQ(answer.base64HtmlResult, "PGI+");
    EXPECT_EQ(answer.base64FullHtmlResultInfo, "PGk+");
    EXPECT_EQ(answer.base64Result, "dA==");

    api.setResultReply(Reply::json("{}"));
    EXPECT_FALSE(client().checkStatus("9", "1", NapIdentifierType::UNKNOWN, "2", NapIdentifierType::UNKNOWN, {}).ok);
    EXPECT_TRUE(log.contains("NapRestApiClient::checkStatus: empty documentId in response"));
    api.setResultReply(Reply::text("", 503));
    EXPECT_EQ(client().checkStatus("9", "1", NapIdentifierType::UNKNOWN, "2", NapIdentifierType::UNKNOWN, {}).error,
              "HTTP 503");
    EXPECT_TRUE(log.contains("NapRestApiClient::checkStatus failed: HTTP 503"));
}

TEST_F(RestClientTest, TransportFailures) {
    // Answers lost after the request went out: only the filing may have
    // reached the agency; the status read says that its answer was lost.
    api.setSubmitReply(RestApiStandIn::dropped());
    api.setResultReply(RestApiStandIn::dropped());
    const std::string lost = std::string(" — ") + kLostPostAnswer;
    auto dropped = client().submit(sampleRequest());
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.error.rfind("transport: ", 0), 0u) << dropped.error;
    EXPECT_TRUE(dropped.error.ends_with(lost + " " + kFilingMayHaveArrived)) << dropped.error;
    EXPECT_EQ(dropped.documentId, "");
    auto read = client().checkStatus("1", "1", NapIdentifierType::UNKNOWN, "1", NapIdentifierType::UNKNOWN, {});
    EXPECT_EQ(read.error.rfind("transport: ", 0), 0u) << read.error;
    EXPECT_TRUE(read.error.ends_with(lost)) << read.error;

    // The test API host is left at the closed port of the test main.
    api.server().stop();
    NapRestApiClient closed(*http, RestApiStandIn::testSubmitUrl(), RestApiStandIn::testResultUrl(), kKey);
    auto answer = closed.submit(sampleRequest());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.httpStatus, 0);
    EXPECT_EQ(answer.error.rfind("transport: ", 0), 0u) << answer.error;
    EXPECT_EQ(answer.error.find(kLostPostAnswer), std::string::npos) << answer.error;  // nothing went out
    auto status = closed.checkStatus("1", "1", NapIdentifierType::UNKNOWN, "1", NapIdentifierType::UNKNOWN, {});
    EXPECT_EQ(status.error.rfind("transport: ", 0), 0u) << status.error;
    EXPECT_TRUE(log.contains("NapRestApiClient::checkStatus failed: transport: "));
}

TEST_F(RestClientTest, EmptyKeySendsNothing) {
    auto submitted = client("").submit(sampleRequest());
    auto checked = client("").checkStatus("1", "1", NapIdentifierType::UNKNOWN, "1", NapIdentifierType::UNKNOWN, {});
    for (const auto& answer : {submitted, checked}) {
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, "Няма зададен API ключ.");
        EXPECT_EQ(answer.httpStatus, 0);
    }
    EXPECT_EQ(api.journal().size(), 0u);
    EXPECT_TRUE(log.contains("NapRestApiClient::submit: no API key configured"));
    EXPECT_TRUE(log.contains("NapRestApiClient::checkStatus: no API key configured"));
}

TEST_F(RestClientTest, KeyStaysInItsHeaderAndOnItsHost) {
    // A redirect to the other API host must not carry the key along.
    api.setSubmitReply(Reply::redirect(RestApiStandIn::testResultUrl(), 307));
    api.setResultReply(Reply::json(R"({"documentId":"1"})"));
    client().submit(sampleRequest());
    auto all = api.journal().all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(all[1].header("Host"), "api-test.nra.bg");
    EXPECT_FALSE(all[1].hasHeader("Authorization"));
    for (const auto& r : all) {
        EXPECT_EQ(r.body.find(kKey), std::string::npos);
        EXPECT_EQ(r.target.find(kKey), std::string::npos);
    }
    api.setSubmitReply(Reply::text(std::string("echo ") + kKey, 500));
    client().submit(sampleRequest());
    client().checkStatus("1", "1", NapIdentifierType::UNKNOWN, "1", NapIdentifierType::UNKNOWN, {});
    // Not even the agency's own echo shows it.
    EXPECT_FALSE(log.contains(kKey));
}

TEST_F(RestClientTest, AnEchoedKeyOrBearerTokenNeverComesBackNorReachesTheLog) {
    const std::string foreign = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
    const std::string secrets[] = {std::string(kKey, 10), foreign};  // a piece of the key gives it away
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string errorStart;
    };
    // The echoing answers come last: once set, they answer every request.
    const Case cases[] = {
        {"another bearer token",
         [&] { api.setSubmitReply(Reply::text("upstream wants Bearer\t" + foreign + "; retry", 502)); },
         "HTTP 502 — upstream wants Bearer\t***; retry"},
        {"401 echoing the header", [&] { api.echoAuthorization(); },
         "HTTP 401 — " + RestApiStandIn::echoPrefix(0) + "Bearer ***"},
        // Masked before the body is cut: no piece of the key is left at the cut.
        {"the key across the 600-byte cut",
         [&] { api.echoAuthorization(600 - 15 - 7 - RestApiStandIn::echoPrefix(0).size()); }, "HTTP 401 — ......"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        auto answer = client().submit(sampleRequest());
        EXPECT_EQ(answer.error.rfind(c.errorStart, 0), 0u) << answer.error;
        for (const std::string& text : {answer.error, answer.rawBody})
            for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    for (const std::string& secret : secrets) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST(RestApiAnswer, HostileBodiesGiveCleanRecords) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool ok;
        const char* errorPrefix;
    };
    const Case cases[] = {
        {"deep", 200, std::string(5000, '[') + std::string(5000, ']'), false, "json parse: "},
        {"deep inside", 200,
         R"({"documentId":"1","errorMessage":)" + std::string(100, '[') + std::string(100, ']') + "}", false,
         "json parse: "},
        {"broken utf-8", 200, "{\"documentId\":\"\xff\xfe\"}", false, "json parse: "},
        {"cp1251 page", 502, "\xcf\xf0\xee\xe1\xeb\xe5\xec", false, "HTTP 502 — "},
        {"huge number", 200, R"({"documentId":1e308})", false, ""},
        {"nulls", 200, R"({"documentId":null,"errorMessage":null})", false, ""},
        {"bools", 200, R"({"documentId":true,"errorMessage":false})", false, "false"},
        {"status 0", 0, "", false, "HTTP 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = readRestApiAnswer(c.status, c.body);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.error.rfind(c.errorPrefix, 0), 0u) << answer.error;
        EXPECT_TRUE(utf8::isValid(answer.error));
        EXPECT_TRUE(utf8::isValid(answer.documentId));
        EXPECT_EQ(answer.rawBody, c.body);
    }
}

TEST(RestApiAnswer, OnlyAnIdIsAnId) {
    struct Case {
        const char* body;
        const char* documentId;  // empty: no id, the answer is not ok
    };
    for (const Case& c : {Case{R"({"documentId":false})", ""},
                          {R"({"documentId":{}})", ""},
                          {R"({"documentId":""})", ""},
                          {R"({"documentId":" \t\r\n "})", ""},
                          {R"({"documentId":-5})", ""},
                          {R"({"documentId":5.0})", ""},
                          {R"({"documentId":0})", "0"},
                          {R"({"documentId":18446744073709551615})", "18446744073709551615"},
                          {R"({"documentId":"ВХ-17"})", "ВХ-17"},
                          {R"({"documentId":" 42 "})", " 42 "}}) {
        SCOPED_TRACE(c.body);
        auto answer = readRestApiAnswer(200, c.body);
        EXPECT_EQ(answer.documentId, c.documentId);
        EXPECT_EQ(answer.ok, *c.documentId != '\0');
        EXPECT_EQ(answer.error, "");
    }
}

}  // namespace
