#include "HttpTestScopes.h"

#include "net/http/NetGlobal.h"
#include "net/http/NetHTTPHeaderInfo.h"

#include <gtest/gtest.h>

namespace {

using TLines = std::vector<std::string>;

void SetRaw(TNetEntityHeaderInfo& ARecord, const TLines& ALines)
{
    ARecord.RawHeaders().Clear();
    for (const std::string& L : ALines)
        ARecord.RawHeaders().Add(L);
}

} // namespace

TEST(HTTPHeaderInfo, RequestDefaultsWriteFourLinesInOrder)
{
    TNetRequestHeaderInfo R;
    R.SetHost("h");
    R.WriteToRaw();
    EXPECT_EQ(R.RawHeaders().Lines(),
        (TLines { "Content-Type: text/html", "Host: h", "Accept: text/html, */*",
            "User-Agent: Mozilla/3.0 (compatible; Vardex)" }));
    EXPECT_EQ(R.RawHeaders().FoldWidth, 1024u);

    // Clear restores the defaults and keeps Host, which it does not touch.
    R.SetAccept("x/y");
    R.SetUserAgent("other");
    R.SetContentType("text/plain");
    R.SetContentLength(5);
    R.SetAcceptCharSet("utf-8");
    R.SetBasicAuthentication(true);
    R.Clear();
    EXPECT_TRUE(R.RawHeaders().Empty());
    R.WriteToRaw();
    EXPECT_EQ(R.RawHeaders().Lines(),
        (TLines { "Content-Type: text/html", "Host: h", "Accept: text/html, */*",
            "User-Agent: Mozilla/3.0 (compatible; Vardex)" }));
    EXPECT_EQ(R.Authentication(), nullptr);
}

TEST(HTTPHeaderInfo, RequestWritesEveryHeaderInItsPlace)
{
    TZoneScope Zone("XST-2");
    TNetRequestHeaderInfo R;
    R.SetConnection("keep-alive");
    R.SetContentVersion("1");
    R.SetContentEncoding("gzip");
    R.SetContentLanguage("en");
    R.SetContentLength(0);
    R.SetCacheControl("no-cache");
    R.SetDate(At(1994, 11, 6, 8, 49, 37));
    R.SetExpires(At(1994, 11, 7));
    R.SetPragma("no-cache");
    R.CustomHeaders().Add("X-Custom: 1");
    R.CustomHeaders().Add("Host: from-custom");
    R.SetProxyConnection("keep-alive");
    R.SetHost("h:8080");
    R.SetAcceptCharSet("utf-8");
    R.SetAcceptEncoding("identity");
    R.SetAcceptLanguage("ru");
    R.SetFrom("me@h");
    R.SetReferer("http://r/");
    R.SetLastModified(At(1994, 11, 5, 1, 2, 3));
    R.SetContentRangeStart(10);
    R.SetContentRangeEnd(20);
    R.SetUsername("Aladdin");
    R.SetPassword("open sesame");
    R.SetBasicAuthentication(true);
    R.WriteToRaw();
    EXPECT_EQ(R.RawHeaders().Lines(),
        (TLines {
            "Connection: keep-alive",
            "Content-Version: 1",
            "Content-Encoding: gzip",
            "Content-Language: en",
            "Content-Type: text/html",
            "Content-Length: 0",
            "Cache-control: no-cache",
            "Date: Sun, 6 Nov 1994 08:49:37 +0200",
            "Expires: Mon, 7 Nov 1994 00:00:00 +0200",
            "Pragma: no-cache",
            "X-Custom: 1",
            "Host: h:8080", // replaced where the custom line stood
            "Proxy-Connection: keep-alive",
            "Accept: text/html, */*",
            "Accept-Charset: utf-8",
            "Accept-Encoding: identity",
            "Accept-Language: ru",
            "From: me@h",
            "Referer: http://r/",
            "User-Agent: Mozilla/3.0 (compatible; Vardex)",
            "If-Modified-Since: Sat, 5 Nov 1994 01:02:03 +0200",
            "Range: bytes=10-20",
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
        }));
    // The Basic object now belongs to the record and gives the next value.
    ASSERT_NE(R.Authentication(), nullptr);
    EXPECT_EQ(R.Authentication()->Username(), "Aladdin");
    R.SetContentRangeEnd(0);
    R.Authentication()->SetPassword("other");
    R.WriteToRaw();
    EXPECT_EQ(R.RawHeaders().ValueOf("Range"), "bytes=10-");
    EXPECT_EQ(R.RawHeaders().ValueOf("Authorization"), "Basic QWxhZGRpbjpvdGhlcg==");
}

TEST(HTTPHeaderInfo, ContentLengthAndHasContentLength)
{
    TNetResponseHeaderInfo R;
    EXPECT_EQ(R.ContentLength(), -1);
    EXPECT_FALSE(R.HasContentLength());
    R.SetContentLength(0);
    EXPECT_TRUE(R.HasContentLength());
    R.Clear(); // leaves HasContentLength as it was
    EXPECT_EQ(R.ContentLength(), -1);
    EXPECT_TRUE(R.HasContentLength());

    struct Row {
        const char* Value;
        int64_t Length;
        bool Has;
    };
    // Plain decimal digits only, 64 bits wide.
    const Row Rows[] = { { "12", 12, true }, { "  7  ", 7, true }, { "0", 0, true }, { "abc", -1, false },
        { "-3", -1, false }, { "+5", -1, false }, { "0x2", -1, false }, { "1e3", -1, false },
        { "1000, 1000", -1, false }, { "3000000000", 3000000000LL, true },
        { "000000000000000000000042", 42, true }, { "9999999999999999999", -1, false } };
    for (const Row& Rw : Rows) {
        SetRaw(R, { std::string("Content-Length: ") + Rw.Value });
        R.ReadFromRaw();
        EXPECT_EQ(R.ContentLength(), Rw.Length) << Rw.Value;
        EXPECT_EQ(R.HasContentLength(), Rw.Has) << Rw.Value;
    }
    SetRaw(R, {});
    R.ReadFromRaw();
    EXPECT_FALSE(R.HasContentLength());
}

TEST(HTTPHeaderInfo, ResponseReadsItsHeaders)
{
    TZoneScope Zone("XST-3");
    TNetResponseHeaderInfo R;
    SetRaw(R,
        { "Location: http://h/next", "Server: test", "Proxy-Connection: close",
            "Content-Range: bytes 0-499/1234", "WWW-Authenticate: Basic realm=\"a\"",
            "Proxy-Authenticate: Basic realm=\"p\"", "www-authenticate: Other x", "Connection: close",
            "Content-Version: 2", "Content-Encoding: gzip", "Content-Language: de",
            "Content-Type: text/plain", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
            "Last-Modified: Sat, 05 Nov 1994 10:00:00 +0200", "Expires: Mon, 07 Nov 1994 00:00:00 GMT",
            "Pragma: no-cache" });
    R.ReadFromRaw();
    EXPECT_EQ(R.Location(), "http://h/next");
    EXPECT_EQ(R.Server(), "test");
    EXPECT_EQ(R.ProxyConnection(), "close");
    EXPECT_EQ(R.ContentRangeStart(), 0);
    EXPECT_EQ(R.ContentRangeEnd(), 499);
    EXPECT_EQ(R.WWWAuthenticate().Lines(), (TLines { "Basic realm=\"a\"", "Other x" }));
    EXPECT_EQ(R.ProxyAuthenticate().Lines(), (TLines { "Basic realm=\"p\"" }));
    EXPECT_EQ(R.Connection(), "close");
    EXPECT_EQ(R.ContentVersion(), "2");
    EXPECT_EQ(R.ContentEncoding(), "gzip");
    EXPECT_EQ(R.ContentLanguage(), "de");
    EXPECT_EQ(R.ContentType(), "text/plain");
    EXPECT_TRUE(SameMoment(R.Date(), At(1994, 11, 6, 11, 49, 37)));
    EXPECT_TRUE(SameMoment(R.LastModified(), At(1994, 11, 5, 11, 0, 0)));
    EXPECT_TRUE(SameMoment(R.Expires(), At(1994, 11, 7, 3, 0, 0)));
    EXPECT_EQ(R.Pragma(), "no-cache");

    // Reading again empties the lists and takes every property from the new lines; the
    // content range stays as it was when the header is missing.
    SetRaw(R, { "Content-Type: x" });
    R.ReadFromRaw();
    EXPECT_EQ(R.Location(), "");
    EXPECT_TRUE(R.WWWAuthenticate().Empty());
    EXPECT_TRUE(R.ProxyAuthenticate().Empty());
    EXPECT_EQ(R.ContentRangeEnd(), 499);
    EXPECT_EQ(R.Date(), 0.0); // no header: no date
    EXPECT_EQ(R.Expires(), 0.0);

    // A date not yet asked for is that of the latest lines read, goes with a copy, and gives
    // way to one set.
    SetRaw(R, { "Date: Sun, 06 Nov 1994 08:49:37 GMT", "Last-Modified: Sat, 05 Nov 1994 10:00:00 GMT" });
    R.ReadFromRaw();
    SetRaw(R, { "Date: Mon, 07 Nov 1994 08:49:37 GMT", "Last-Modified: Sat, 05 Nov 1994 10:00:00 GMT" });
    R.ReadFromRaw();
    R.SetLastModified(1.5);
    TNetResponseHeaderInfo Copy;
    Copy.Assign(R);
    EXPECT_TRUE(SameMoment(Copy.Date(), At(1994, 11, 7, 11, 49, 37)));
    EXPECT_TRUE(SameMoment(R.Date(), At(1994, 11, 7, 11, 49, 37)));
    EXPECT_EQ(R.LastModified(), 1.5);
}

TEST(HTTPHeaderInfo, UnreadableOptionalHeadersReadAsAbsent)
{
    // None of these decides a verdict: a server's odd way of writing one must not fail a page.
    for (const char* Value : { "bytes x-1/2", "bytes 1-y/2", "bytes */1234", "bytes", "0-1/2" }) {
        TNetResponseHeaderInfo R;
        SetRaw(R, { std::string("Content-Range: ") + Value });
        EXPECT_NO_THROW(R.ReadFromRaw()) << Value;
        EXPECT_EQ(R.ContentRangeStart(), 0) << Value;
        EXPECT_EQ(R.ContentRangeEnd(), 0) << Value;
    }
    for (const char* Name : { "Date", "Expires", "Last-Modified" }) {
        for (const char* Value : { "soon", "Wed, 32 Foo 2024 25:61:00 GMT", "-1", "-2" }) {
            TNetResponseHeaderInfo R;
            SetRaw(R, { std::string(Name) + ": " + Value });
            EXPECT_NO_THROW(R.ReadFromRaw()) << Name << ": " << Value;
            EXPECT_EQ(R.Date(), 0.0) << Name << ": " << Value;
            EXPECT_EQ(R.Expires(), 0.0) << Name << ": " << Value;
            EXPECT_EQ(R.LastModified(), 0.0) << Name << ": " << Value;
        }
    }
}

TEST(HTTPHeaderInfo, IntegerExpiresCountsSecondsFromNow)
{
    TZoneScope Zone("XST-3");
    TDateTime Current = At(2024, 5, 1, 12, 0, 0);
    TClockScope Clock(Current);
    struct Row {
        const char* Value;
        TDateTime Expected;
    };
    const Row Rows[] = {
        { "0", Current },
        { "3661", Current + EncodeTime(1, 1, 1, 0) },
        { "86399", Current + EncodeTime(23, 59, 59, 0) },
        { "86400", Current + 1 }, // a day or more is as good a count as any
        { "100000", Current + 1 + EncodeTime(3, 46, 40, 0) },
        { "Wed, 01 May 2024 09:00:00 GMT", Current },
    };
    for (const Row& R : Rows) {
        TNetResponseHeaderInfo Resp;
        SetRaw(Resp, { std::string("Expires: ") + R.Value });
        Resp.ReadFromRaw();
        EXPECT_TRUE(SameMoment(Resp.Expires(), R.Expected)) << R.Value << ": " << Resp.Expires();
    }
}

TEST(HTTPHeaderInfo, RequestReadsItsHeaders)
{
    TNetRequestHeaderInfo R;
    SetRaw(R,
        { "Accept: a/b", "Accept-Charset: cs", "Accept-Encoding: enc", "Accept-Language: lang", "Host: h:1",
            "From: f", "Referer: ref", "User-Agent: ua", "Range: bytes=5-9 extra", "Content-Type: t" });
    R.ReadFromRaw();
    EXPECT_EQ(R.Accept(), "a/b");
    EXPECT_EQ(R.AcceptCharSet(), "cs");
    EXPECT_EQ(R.AcceptEncoding(), "enc");
    EXPECT_EQ(R.AcceptLanguage(), "lang");
    EXPECT_EQ(R.Host(), "h:1");
    EXPECT_EQ(R.From(), "f");
    EXPECT_EQ(R.Referer(), "ref");
    EXPECT_EQ(R.UserAgent(), "ua");
    EXPECT_EQ(R.ContentRangeStart(), 5);
    EXPECT_EQ(R.ContentRangeEnd(), 9);
    EXPECT_EQ(R.ContentType(), "t");
    SetRaw(R, { "Range: bytes=x-y" });
    R.ReadFromRaw();
    EXPECT_EQ(R.ContentRangeStart(), 0);
    EXPECT_EQ(R.ContentRangeEnd(), 0);
}

TEST(HTTPHeaderInfo, AssignCopiesWhatEachKindCarries)
{
    TNetRequestHeaderInfo A;
    A.SetAccept("acc");
    A.SetAcceptCharSet("cs");
    A.SetAcceptEncoding("enc");
    A.SetAcceptLanguage("lang");
    A.SetFrom("from");
    A.SetPassword("pw");
    A.SetReferer("ref");
    A.SetUserAgent("ua");
    A.SetUsername("user");
    A.SetBasicAuthentication(true);
    A.SetHost("not copied");
    A.SetContentType("not copied");
    A.SetContentLength(9);
    TNetRequestHeaderInfo B;
    B.Assign(A);
    EXPECT_EQ(B.Accept(), "acc");
    EXPECT_EQ(B.AcceptCharSet(), "cs");
    EXPECT_EQ(B.AcceptEncoding(), "enc");
    EXPECT_EQ(B.AcceptLanguage(), "lang");
    EXPECT_EQ(B.From(), "from");
    EXPECT_EQ(B.Password(), "pw");
    EXPECT_EQ(B.Referer(), "ref");
    EXPECT_EQ(B.UserAgent(), "ua");
    EXPECT_EQ(B.Username(), "user");
    EXPECT_TRUE(B.BasicAuthentication());
    EXPECT_EQ(B.Host(), "");
    EXPECT_EQ(B.ContentType(), "text/html");
    EXPECT_EQ(B.ContentLength(), -1);

    TNetResponseHeaderInfo R1, R2;
    R1.RawHeaders().Add("X: 1");
    R1.SetContentEncoding("e");
    R1.SetContentLanguage("l");
    R1.SetContentLength(3);
    R1.SetContentRangeStart(1);
    R1.SetContentRangeEnd(2);
    R1.SetContentType("t");
    R1.SetContentVersion("v");
    R1.SetDate(1);
    R1.SetExpires(2);
    R1.SetLastModified(3);
    R1.SetLocation("not copied");
    R1.SetConnection("not copied");
    R2.Assign(R1);
    EXPECT_EQ(R2.RawHeaders().Lines(), (TLines { "X: 1" }));
    EXPECT_EQ(R2.RawHeaders().FoldWidth, 1024u);
    EXPECT_EQ(R2.ContentEncoding(), "e");
    EXPECT_EQ(R2.ContentLanguage(), "l");
    EXPECT_EQ(R2.ContentLength(), 3);
    EXPECT_TRUE(R2.HasContentLength());
    EXPECT_EQ(R2.ContentRangeStart(), 1);
    EXPECT_EQ(R2.ContentRangeEnd(), 2);
    EXPECT_EQ(R2.ContentType(), "t");
    EXPECT_EQ(R2.ContentVersion(), "v");
    EXPECT_EQ(R2.Date(), 1.0);
    EXPECT_EQ(R2.Expires(), 2.0);
    EXPECT_EQ(R2.LastModified(), 3.0);
    EXPECT_EQ(R2.Location(), "");
    EXPECT_EQ(R2.Connection(), "");

    // A response given to a request record is copied as an entity.
    TNetRequestHeaderInfo C;
    C.Assign(R1);
    EXPECT_EQ(C.ContentType(), "t");
    EXPECT_EQ(C.Accept(), "text/html, */*");
}

TEST(HTTPHeaderInfo, ExistingAuthenticationObjectGivesTheValue)
{
    TNetRequestHeaderInfo R;
    auto Auth = std::make_unique<TNetBasicAuthentication>();
    Auth->SetUsername("u");
    Auth->SetPassword("p");
    R.SetAuthentication(std::move(Auth));
    R.SetUsername("ignored");
    R.WriteToRaw();
    EXPECT_EQ(R.RawHeaders().ValueOf("Authorization"), "Basic dTpw");
    R.SetAuthentication(nullptr);
    R.WriteToRaw();
    EXPECT_EQ(R.RawHeaders().IndexOfHeader("Authorization"), -1);
}

TEST(HTTPHeaderInfo, ProxyRecord)
{
    TNetProxyConnectionInfo P;
    EXPECT_EQ(P.ProxyServer(), "");
    EXPECT_EQ(P.ProxyPort(), 0);
    TNetHeaderList Headers;
    P.WriteProxyAuthorization(Headers);
    EXPECT_TRUE(Headers.Empty());

    P.SetProxyServer("Proxy");
    P.SetProxyPort(3128);
    P.SetProxyUsername("Aladdin");
    P.SetProxyPassword("open sesame");
    P.SetBasicAuthentication(true);
    P.WriteProxyAuthorization(Headers);
    EXPECT_EQ(Headers.Lines(), (TLines { "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==" }));
    ASSERT_NE(P.Authentication(), nullptr);

    P.SetProxyServer("PROXY"); // same server in other letters: kept
    EXPECT_NE(P.Authentication(), nullptr);
    P.SetProxyPort(3128);
    EXPECT_NE(P.Authentication(), nullptr);
    P.SetProxyPort(8080);
    EXPECT_EQ(P.Authentication(), nullptr);
    P.WriteProxyAuthorization(Headers);
    ASSERT_NE(P.Authentication(), nullptr);
    P.SetProxyServer("other");
    EXPECT_EQ(P.Authentication(), nullptr);

    TNetProxyConnectionInfo Q;
    Q.Assign(P);
    EXPECT_EQ(Q.ProxyServer(), "other");
    EXPECT_EQ(Q.ProxyPort(), 8080);
    EXPECT_EQ(Q.ProxyUsername(), "Aladdin");
    EXPECT_EQ(Q.ProxyPassword(), "open sesame");
    EXPECT_TRUE(Q.BasicAuthentication());

    P.WriteProxyAuthorization(Headers);
    P.Clear();
    EXPECT_EQ(P.ProxyServer(), "");
    EXPECT_EQ(P.ProxyPort(), 0);
    EXPECT_EQ(P.ProxyUsername(), "");
    EXPECT_EQ(P.ProxyPassword(), "");
    EXPECT_EQ(P.Authentication(), nullptr);
}
