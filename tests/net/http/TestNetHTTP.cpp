// The HTTP client over an in-memory transport (byte-exact requests, body framing, status
// decisions, credentials, redirects, cookies, proxies) and over real loopback sockets (time-outs,
// keep-alive and closing).
#include "net/http/NetHTTP.h"

#include "net/stack/NetClasses.h"
#include "net/stack/NetException.h"
#include "net/tcp/NetIOHandlerSocket.h"
#include "net/tls/NetSSLOpenSSL.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using namespace nettest;

namespace {

// What one connection of the in-memory transport plays: its bytes, then either the peer's
// close or silence (a wait that finds nothing, as a server that keeps the connection open).
struct TScript {
    TScript(std::string ABytes, bool ACloseAtEnd = true)
        : Bytes(std::move(ABytes))
        , CloseAtEnd(ACloseAtEnd)
    {
    }
    TScript(const char* ABytes)
        : TScript(std::string(ABytes))
    {
    }
    std::string Bytes;
    bool CloseAtEnd;
};

TScript Silent(std::string ABytes)
{
    return TScript(std::move(ABytes), false);
}

// A transport that plays one script per connection and records what is written. Each
// ConnectTo takes the next script; none left is a refused connect.
template <class Base> class TMemoryTransport : public Base {
public:
    explicit TMemoryTransport(std::vector<TScript> AConnections)
        : Connections(std::move(AConnections))
    {
    }

    void PrepareLink() override { }
    void ConnectTo(const std::string& AHost, int32_t APort, const std::string&, int32_t, int32_t, int32_t,
        int32_t) override
    {
        if (FNext >= Connections.size())
            throw ENetConnectException("Connection refused");
        FInput = Connections[FNext].Bytes;
        FCloseAtEnd = Connections[FNext].CloseAtEnd;
        ++FNext;
        FOffset = 0;
        FOpen = true;
        Targets.push_back(AHost + ":" + std::to_string(APort));
        Sent.emplace_back();
        ConnectedBypass.push_back(BypassNow());
    }
    void CloseLink() override { FOpen = false; }
    bool LinkOpen() override { return FOpen; }
    bool CanRead(int32_t) override { return FOffset < FInput.size() || FCloseAtEnd; }
    int32_t ReadSome(void* ABuffer, int32_t ALength) override
    {
        if (!FOpen)
            throw ENetClosedSocket(RSClosedSocket);
        size_t N = std::min(static_cast<size_t>(ALength), FInput.size() - FOffset);
        if (MaxPiece > 0)
            N = std::min(N, MaxPiece);
        std::memcpy(ABuffer, FInput.data() + FOffset, N);
        FOffset += N;
        return static_cast<int32_t>(N);
    }
    int32_t WriteSome(const void* ABuffer, int32_t ALength) override
    {
        Sent.back().append(static_cast<const char*>(ABuffer), static_cast<size_t>(ALength));
        ++Sends;
        return ALength;
    }
    // Bytes of the current script not read yet.
    size_t Unread() const { return FInput.size() - FOffset; }

    std::vector<TScript> Connections;
    std::vector<std::string> Targets;
    std::vector<std::string> Sent;
    std::vector<bool> ConnectedBypass;
    int Sends = 0;
    size_t MaxPiece = 0;

private:
    bool BypassNow()
    {
        if constexpr (std::is_base_of_v<TNetSSLIOHandlerSocket, Base>)
            return this->BypassTLS();
        return true;
    }
    size_t FNext = 0;
    std::string FInput;
    size_t FOffset = 0;
    bool FCloseAtEnd = true;
    bool FOpen = false;
};

using TMemoryHandler = TMemoryTransport<TNetIOHandler>;
using TMemoryTLSHandler = TMemoryTransport<TNetSSLIOHandlerSocket>;

std::string DefaultGet(const std::string& ATarget, const std::string& AHost, const std::string& AExtra = "")
{
    return "GET " + ATarget
        + " HTTP/1.1\r\n"
          "Content-Type: text/html\r\n"
          "Host: "
        + AHost
        + "\r\n"
          "Accept: text/html, */*\r\n"
          "User-Agent: Mozilla/3.0 (compatible; Vardex)\r\n"
        + AExtra + "\r\n";
}

std::string Ok(const std::string& ABody)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

// A client on an in-memory transport; the transport goes after the client.
template <class H = TMemoryHandler> struct TMemoryClient {
    explicit TMemoryClient(std::vector<TScript> AConnections)
        : Handler(std::move(AConnections))
    {
        HTTP.SetIOHandler(&Handler);
    }
    ~TMemoryClient() { HTTP.SetIOHandler(nullptr); }
    H Handler;
    TNetHTTP HTTP;
};

struct TRaised {
    std::string Message;
    int32_t Code = 0;
    std::string Body;
};

template <class F> TRaised RaisedProtocolError(F AFunc)
{
    try {
        AFunc();
    } catch (const ENetHTTPProtocolException& E) {
        return { E.what(), E.ReplyErrorCode, E.ErrorMessage };
    }
    return { "(nothing raised)", 0, "" };
}

} // namespace

// --- the request ---

TEST(HTTPRequest, DefaultGetSendsExactlyTheSixLinesInOneSend)
{
    TMemoryClient<> C({ Ok("hi") });
    EXPECT_EQ(C.HTTP.GetText("http://localhost/a/b.html?x=1"), "hi");
    ASSERT_EQ(C.Handler.Sent.size(), 1u);
    EXPECT_EQ(C.Handler.Sent[0], DefaultGet("/a/b.html?x=1", "localhost"));
    EXPECT_EQ(C.Handler.Sends, 1);
    EXPECT_EQ(C.Handler.Targets[0], "localhost:80");
}

TEST(HTTPRequest, HostLineByPort)
{
    struct Row {
        const char* URL;
        const char* Host;
        const char* Target;
    };
    const Row Rows[] = {
        { "http://localhost/", "localhost", "localhost:80" },
        { "http://localhost:80/", "localhost", "localhost:80" },
        { "http://127.0.0.1:8080/", "127.0.0.1:8080", "127.0.0.1:8080" },
        { "http://LOCALHOST:81/p#frag", "LOCALHOST:81", "LOCALHOST:81" },
        { "http://[::1]:8080/", "[::1]:8080", "::1:8080" },
        { "http://[::1]/p", "[::1]", "::1:80" },
        { "http://[fe80::1%25lo]:81/", "[fe80::1%25lo]:81", "fe80::1%lo:81" },
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.URL);
        TMemoryClient<> C({ Ok("") });
        C.HTTP.GetText(R.URL);
        ASSERT_EQ(C.Handler.Sent.size(), 1u);
        std::string Path = std::string(R.URL).find("/p") != std::string::npos ? "/p" : "/";
        EXPECT_EQ(C.Handler.Sent[0], DefaultGet(Path, R.Host));
        EXPECT_EQ(C.Handler.Targets[0], R.Target);
    }
}

TEST(HTTPRequest, HttpsWithoutPortGoesTo443ThroughTLS)
{
    TMemoryClient<TMemoryTLSHandler> C({ Ok("s") });
    C.Handler.SetBypassTLS(true);
    EXPECT_EQ(C.HTTP.GetText("https://localhost/x"), "s");
    EXPECT_EQ(C.Handler.Targets[0], "localhost:443");
    EXPECT_EQ(C.Handler.ConnectedBypass[0], false);
    EXPECT_EQ(C.Handler.Sent[0], DefaultGet("/x", "localhost:443"));
    EXPECT_EQ(C.HTTP.Request().Route, hrTLS);
}

TEST(HTTPRequest, PlainURLThroughTheTLSHandlerBypassesTLS)
{
    TMemoryClient<TMemoryTLSHandler> C({ Ok("p") });
    EXPECT_FALSE(C.Handler.BypassTLS());
    EXPECT_EQ(C.HTTP.GetText("http://127.0.0.1/"), "p");
    EXPECT_EQ(C.Handler.ConnectedBypass[0], true);
    EXPECT_EQ(C.HTTP.Request().Route, hrDirect);
}

TEST(HTTPRequest, MethodWordsAndVersion)
{
    const std::pair<TNetHTTPMethod, const char*> Rows[] = {
        { hmHead, "HEAD " },
        { hmGet, "GET " },
        { hmPost, "POST " },
        { hmOptions, "OPTIONS " },
        { hmTrace, "TRACE " },
        { hmPut, "PUT " },
        { hmDelete, "DELETE " },
        { hmConnect, "CONNECT " },
    };
    for (auto [Method, Word] : Rows)
        EXPECT_STREQ(HTTPMethodWord(Method), Word);

    TMemoryClient<> C({ "HTTP/1.1 204 No Content\r\n\r\n" });
    C.HTTP.PerformRequest(hmDelete, "http://localhost/item/7", nullptr, nullptr);
    EXPECT_EQ(C.Handler.Sent[0].substr(0, 27), "DELETE /item/7 HTTP/1.1\r\nCo");

    TMemoryClient<> O({ "HTTP/1.1 200 OK\r\nAllow: GET\r\nContent-Length: 0\r\n\r\n" });
    O.HTTP.PerformRequest(hmOptions, "http://localhost/*", nullptr, nullptr);
    EXPECT_EQ(O.Handler.Sent[0].substr(0, 20), "OPTIONS * HTTP/1.1\r\n");
}

TEST(HTTPRequest, MethodsOf11RefusedUnder10)
{
    for (TNetHTTPMethod M : { hmOptions, hmTrace, hmPut, hmDelete }) {
        TMemoryClient<> C({ Ok("") });
        C.HTTP.ProtocolVersion = pv1_0;
        EXPECT_EQ(
            Raised<ENetException>([&] { C.HTTP.PerformRequest(M, "http://localhost/", nullptr, nullptr); }),
            "This request method is supported in HTTP 1.1");
        EXPECT_TRUE(C.Handler.Sent.empty());
    }
}

TEST(HTTPRequest, Version10AsksToKeepTheConnection)
{
    TMemoryClient<> C({ "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx" });
    C.HTTP.ProtocolVersion = pv1_0;
    EXPECT_EQ(C.HTTP.GetText("http://localhost/"), "x");
    EXPECT_EQ(C.Handler.Sent[0],
        "GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nHost: localhost\r\n"
        "Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Vardex)\r\n\r\n");
    EXPECT_TRUE(C.HTTP.IsConnected());
}

TEST(HTTPRequest, PostSendsTheBodyAfterTheHeaders)
{
    TMemoryClient<> C({ Ok("done") });
    TStringStream Source("a=1&b=2");
    TMemoryStream Answer;
    C.HTTP.PerformRequest(hmPost, "http://localhost/form", &Answer, &Source);
    EXPECT_EQ(Answer.DataString(), "done");
    EXPECT_EQ(C.Handler.Sent[0],
        "POST /form HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 7\r\nHost: localhost\r\n"
        "Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Vardex)\r\n\r\na=1&b=2");
}

TEST(HTTPRequest, UnknownSchemeAndMissingTLSHandler)
{
    {
        TMemoryClient<> C({ Ok("") });
        EXPECT_EQ(Raised<ENetUnknownProtocol>([&] { C.HTTP.GetText("ftp://localhost/file"); }), "");
        EXPECT_EQ(Raised<ENetUnknownProtocol>([&] { C.HTTP.GetText("ftp://localhost:21/file"); }), "");
        EXPECT_EQ(Raised<ENetUnknownProtocol>([&] { C.HTTP.GetText("gopher://localhost:8080/"); }), "");
        EXPECT_TRUE(C.Handler.Targets.empty());
    }
    {
        TMemoryClient<> C({ Ok("") });
        EXPECT_EQ(Raised<ENetIOHandlerPropInvalid>([&] { C.HTTP.GetText("https://localhost/"); }),
            "IOHandler value is not valid");
        EXPECT_TRUE(C.Handler.Targets.empty());
    }
    {
        TNetHTTP HTTP;
        EXPECT_EQ(Raised<ENetIOHandlerPropInvalid>([&] { HTTP.GetText("https://localhost/"); }),
            "IOHandler value is not valid");
    }
    {
        TMemoryClient<> C({ Ok("") });
        EXPECT_EQ(Raised<ENetConvertError>([&] { C.HTTP.GetText("http://localhost:8x/"); }),
            "'8x' is not a valid integer value");
    }
}

// --- bodies ---

TEST(HTTPBody, Framing)
{
    struct Row {
        const char* Name;
        std::string Response;
        std::string Body;
        size_t LeftUnread; // bytes of the script after the body
    };
    const Row Rows[] = {
        { "length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ABC", "0123456789", 3 },
        { "chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5 ; x\r\npedia\r\n"
            "E\r\n in\r\n\r\nchunks.\r\n0\r\n\r\nZ",
            "Wikipedia in\r\n\r\nchunks.", 1 },
        { "chunk extension and trailer",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=v\r\nabc\r\n0\r\nT: 1\r\n\r\nZ",
            "abc", 1 },
        { "until close", "HTTP/1.0 200 OK\r\n\r\nall of it\r\nto the end", "all of it\r\nto the end", 0 },
        { "length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nZZ", "", 2 },
        { "204", "HTTP/1.1 204 No Content\r\n\r\nZZ", "", 2 },
        { "100 then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokZ",
            "ok", 1 },
        { "short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", "01234", 0 },
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        for (size_t Piece : { size_t(0), size_t(1), size_t(7) }) {
            SCOPED_TRACE(Piece);
            TMemoryClient<> C({ R.Response });
            C.Handler.MaxPiece = Piece;
            TMemoryStream Body;
            C.HTTP.GetToStream("http://localhost/", Body);
            EXPECT_EQ(Body.DataString(), R.Body);
            EXPECT_EQ(C.HTTP.InputData().Size() + static_cast<int64_t>(C.Handler.Unread()),
                static_cast<int64_t>(R.LeftUnread));
        }
    }
}

TEST(HTTPBody, HeadAndNotModifiedReadNoBody)
{
    TMemoryClient<> C({ "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" });
    TMemoryStream Body;
    C.HTTP.PerformRequest(hmHead, "http://localhost/", &Body, nullptr);
    EXPECT_EQ(Body.Size(), 0);
    EXPECT_EQ(C.HTTP.Response().ContentLength(), 1000);
    EXPECT_TRUE(C.HTTP.IsConnected());
}

TEST(HTTPBody, GetToStreamAppendsAtThePosition)
{
    TMemoryClient<> C({ Ok("body") });
    TStringStream Body("head:");
    Body.Seek(0, TSeekOrigin::soEnd);
    C.HTTP.GetToStream("http://localhost/", Body);
    EXPECT_EQ(Body.DataString(), "head:body");
}

TEST(HTTPBody, TwoXXWithTheConnectionGoneIsUndefined)
{
    TMemoryClient<> C({ "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" });
    EXPECT_EQ(Raised<ENetException>([&] { C.HTTP.GetText("http://localhost/"); }), "Undefined situation");
    EXPECT_FALSE(C.HTTP.IsConnected());
}

// --- refused statuses ---

TEST(HTTPStatus, RefusedStatusesRaiseWithTheStatusLine)
{
    struct Row {
        const char* Response;
        const char* Message;
        int32_t Code;
        const char* Body;
    };
    const Row Rows[] = {
        { "HTTP/1.1 301 Moved Permanently\r\nLocation: http://localhost/new\r\nContent-Length: 3\r\n\r\nabc",
            "HTTP/1.1 301 Moved Permanently", 301, "abc" },
        { "HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 302 Found", 302,
            "" },
        { "HTTP/1.1 304 Not Modified\r\n\r\n", "HTTP/1.1 304 Not Modified", 304, "" },
        { "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot there", "HTTP/1.1 404 Not Found", 404,
            "not there" },
        { "HTTP/1.0 500 Internal Server Error\r\n\r\nbroken\r\nbadly", "HTTP/1.0 500 Internal Server Error",
            500, "broken\r\nbadly" },
        { "HTTP/1.1 101 Switching Protocols\r\n\r\n", "HTTP/1.1 101 Switching Protocols", 101, "" },
        { "SSH-2.0-OpenSSH_9.2\r\n\r\n", "Invalid HTTP status line: \"SSH-2.0-OpenSSH_9.2\"", -1, "" },
        { "HTTP/1.1 abc Odd\r\n\r\n", "Invalid HTTP status line: \"HTTP/1.1 abc Odd\"", -1, "" },
        { "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 4\r\n\r\ndeny",
            "HTTP/1.1 401 Unauthorized", 401, "deny" },
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Message);
        TMemoryClient<> C({ R.Response });
        TMemoryStream Body;
        TRaised E = RaisedProtocolError([&] { C.HTTP.GetToStream("http://u:p@localhost/", Body); });
        EXPECT_EQ(E.Message, R.Message);
        EXPECT_EQ(E.Code, R.Code);
        EXPECT_EQ(E.Body, R.Body);
        EXPECT_EQ(Body.Size(), 0);
        EXPECT_EQ(C.Handler.Sent.size(), 1u);
    }
}

TEST(HTTPStatus, ErrorBodyKeptUpToALimit)
{
    const std::string Page(200000, 'e');
    TMemoryClient<> C({ "HTTP/1.1 500 Oops\r\nContent-Length: 200000\r\n\r\n" + Page + "Z" });
    TRaised E = RaisedProtocolError([&] { C.HTTP.GetText("http://localhost/"); });
    EXPECT_EQ(E.Body, Page.substr(0, 65536));
    // The whole page was read: the connection is ready for the next answer.
    EXPECT_EQ(C.HTTP.InputData().Size() + static_cast<int64_t>(C.Handler.Unread()), 1);
}

// --- credentials ---

namespace {

const std::string Challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                              "realm=\"vardex\"\r\nContent-Length: 4\r\n\r\nnope";

} // namespace

TEST(HTTPAuth, InProcessAuthSendsFourRequestsThenRaises)
{
    TMemoryClient<> C({ Silent(Challenge + Challenge + Challenge + Challenge + Challenge) });
    C.HTTP.HTTPOptions.Include(hoInProcessAuth);
    int Asked = 0;
    C.HTTP.OnAuthorization = [&](TComponent*, TNetAuthentication* A, bool& Handled) {
        ++Asked;
        A->SetUsername("user");
        A->SetPassword("pw");
        Handled = true;
    };
    TRaised E = RaisedProtocolError([&] { C.HTTP.GetText("http://localhost/secret"); });
    EXPECT_EQ(E.Message, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(E.Body, "nope");
    ASSERT_EQ(C.Handler.Sent.size(), 1u);
    const std::string Plain = DefaultGet("/secret", "localhost");
    const std::string WithAuth = DefaultGet("/secret", "localhost", "Authorization: Basic dXNlcjpwdw==\r\n");
    EXPECT_EQ(C.Handler.Sent[0], Plain + WithAuth + WithAuth + WithAuth);
    EXPECT_EQ(C.Handler.Sends, 4);
    EXPECT_EQ(Asked, 1);
    EXPECT_EQ(C.HTTP.Request().Username(), "user");
}

TEST(HTTPAuth, AcceptedCredentialsWithoutInProcessAuthEndWithThe401Body)
{
    TMemoryClient<> C({ Challenge });
    C.HTTP.OnAuthorization = [](TComponent*, TNetAuthentication* A, bool& Handled) {
        A->SetUsername("user");
        Handled = true;
    };
    EXPECT_EQ(C.HTTP.GetText("http://localhost/"), "nope");
    EXPECT_EQ(C.Handler.Sends, 1);
    EXPECT_EQ(C.HTTP.ResponseCode(), 401);
}

TEST(HTTPAuth, HandlerThatSuppliesNothingIsNotAskedForEver)
{
    TMemoryClient<> C({ Challenge });
    C.HTTP.HTTPOptions.Include(hoInProcessAuth);
    int Asked = 0;
    C.HTTP.OnAuthorization = [&](TComponent*, TNetAuthentication*, bool& Handled) {
        ++Asked;
        Handled = true;
    };
    TRaised E = RaisedProtocolError([&] { C.HTTP.GetText("http://localhost/"); });
    EXPECT_EQ(E.Code, 401);
    EXPECT_EQ(Asked, 1);
}

TEST(HTTPAuth, UnknownSchemeRaisesAfterOneRequest)
{
    TMemoryClient<> C(
        { "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n"
            + Challenge });
    C.HTTP.HTTPOptions.Include(hoInProcessAuth);
    C.HTTP.OnAuthorization = [](TComponent*, TNetAuthentication*, bool& Handled) { Handled = true; };
    EXPECT_EQ(RaisedProtocolError([&] { C.HTTP.GetText("http://localhost/"); }).Code, 401);
    EXPECT_EQ(C.Handler.Sends, 1);
    EXPECT_EQ(C.HTTP.Request().Authentication(), nullptr);
}

TEST(HTTPAuth, BasicAuthenticationSendsCredentialsAtOnce)
{
    TMemoryClient<> C({ Ok("in") });
    C.HTTP.Request().SetBasicAuthentication(true);
    EXPECT_EQ(C.HTTP.GetText("http://Aladdin:open%20sesame@localhost/"), "in");
    EXPECT_NE(C.Handler.Sent[0].find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuJTIwc2VzYW1l\r\n"),
        std::string::npos);
}

// --- redirects ---

namespace {

std::string Redirect(const std::string& ALocation)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + ALocation + "\r\nContent-Length: 5\r\n\r\nmoved";
}

} // namespace

TEST(HTTPRedirect, FollowedUpToTheMaximum)
{
    TMemoryClient<> C({ Silent(Redirect("/1") + Redirect("/2") + Redirect("/3") + Redirect("/4")) });
    C.HTTP.HandleRedirects = true;
    C.HTTP.RedirectMaximum = 3;
    TMemoryStream Body;
    C.HTTP.GetToStream("http://localhost/0", Body);
    EXPECT_EQ(C.Handler.Sent[0],
        DefaultGet("/0", "localhost") + DefaultGet("/1", "localhost") + DefaultGet("/2", "localhost"));
    EXPECT_EQ(C.HTTP.Response().Location(), "/3");
    EXPECT_EQ(Body.Size(), 0);
    EXPECT_EQ(C.HTTP.RedirectCount(), 0);
}

TEST(HTTPRedirect, RedirectToAnotherServerAndEndWithItsBody)
{
    TMemoryClient<> C({ Redirect("http://127.0.0.1:8081/b?q"), Ok("there") });
    C.HTTP.HandleRedirects = true;
    EXPECT_EQ(C.HTTP.GetText("http://localhost/a"), "there");
    ASSERT_EQ(C.Handler.Targets.size(), 2u);
    EXPECT_EQ(C.Handler.Targets[1], "127.0.0.1:8081");
    EXPECT_EQ(C.Handler.Sent[1], DefaultGet("/b?q", "127.0.0.1:8081"));
}

TEST(HTTPRedirect, RefusedByTheEventRaises)
{
    TMemoryClient<> C({ Redirect("/1") + Ok("") });
    C.HTTP.HandleRedirects = true;
    std::vector<std::string> Seen;
    C.HTTP.OnRedirect = [&](TComponent*, std::string& Dest, int32_t& Count, bool& Handled, TNetHTTPMethod&) {
        Seen.push_back(Dest + "#" + std::to_string(Count));
        Handled = false;
    };
    EXPECT_EQ(
        RaisedProtocolError([&] { C.HTTP.GetText("http://localhost/0"); }).Message, "HTTP/1.1 302 Found");
    EXPECT_EQ(Seen, std::vector<std::string>({ "/1#1" }));
}

TEST(HTTPRedirect, AcceptedByTheEventWithoutFollowingEndsNormally)
{
    TMemoryClient<> C({ Redirect("/new") });
    C.HTTP.OnRedirect = [](TComponent*, std::string& Dest, int32_t&, bool& Handled, TNetHTTPMethod&) {
        Dest = "/changed";
        Handled = true;
    };
    EXPECT_EQ(C.HTTP.GetText("http://localhost/0"), "");
    EXPECT_EQ(C.HTTP.Response().Location(), "/changed");
}

TEST(HTTPRedirect, RelativeLocationKeepsTheSecureScheme)
{
    TMemoryClient<TMemoryTLSHandler> C({ Silent(Redirect("next") + Ok("safe")) });
    C.HTTP.HandleRedirects = true;
    EXPECT_EQ(C.HTTP.GetText("https://localhost/dir/first"), "safe");
    ASSERT_EQ(C.Handler.Targets.size(), 1u);
    EXPECT_EQ(C.Handler.Sent[0],
        DefaultGet("/dir/first", "localhost:443") + DefaultGet("/dir/next", "localhost:443"));
    EXPECT_EQ(C.HTTP.URL().Protocol, "https");
}

TEST(HTTPRedirect, FailedExchangeDoesNotUseUpTheNext)
{
    TMemoryClient<> C(
        { Silent("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" + Redirect("/1") + Ok("y")) });
    C.HTTP.HandleRedirects = true;
    C.HTTP.RedirectMaximum = 2;
    EXPECT_EQ(RaisedProtocolError([&] { C.HTTP.GetText("http://localhost/"); }).Code, 404);
    EXPECT_EQ(C.HTTP.GetText("http://localhost/0"), "y");
}

// --- cookies ---

TEST(HTTPCookies, StoredFromOneResponseAndSentWithTheNextRequest)
{
    TMemoryClient<> C({ Silent("HTTP/1.1 200 OK\r\nSet-Cookie: id=42; path=/\r\nSet-Cookie: none=1\r\n"
                               "Content-Length: 1\r\n\r\na"
        + Ok("b")) });
    EXPECT_EQ(C.HTTP.CookieManager(), nullptr);
    C.HTTP.GetText("http://localhost/one");
    ASSERT_NE(C.HTTP.CookieManager(), nullptr);
    EXPECT_TRUE(C.HTTP.OwnsCookieManager());
    EXPECT_EQ(C.HTTP.CookieManager()->Owner(), &C.HTTP);
    C.HTTP.GetText("http://localhost/two");
    EXPECT_EQ(C.Handler.Sent[0],
        DefaultGet("/one", "localhost") + DefaultGet("/two", "localhost", "Cookie: id=42\r\n"));
}

TEST(HTTPCookies, AssignedManagerIsNotOwnedAndForgottenWhenFreed)
{
    TMemoryClient<> C({ Ok("a") });
    auto* Manager = new TNetCookieManager();
    C.HTTP.SetCookieManager(Manager);
    EXPECT_FALSE(C.HTTP.OwnsCookieManager());
    delete Manager;
    EXPECT_EQ(C.HTTP.CookieManager(), nullptr);
    C.HTTP.AllowCookies = false;
    C.HTTP.GetText("http://localhost/");
    EXPECT_EQ(C.HTTP.CookieManager(), nullptr);
}

// --- proxies ---

TEST(HTTPProxy, PlainRequestCarriesTheAbsoluteURL)
{
    TMemoryClient<> C({ Ok("via proxy") });
    C.HTTP.ProxyParams().SetProxyServer("127.0.0.1");
    C.HTTP.ProxyParams().SetProxyPort(3128);
    EXPECT_EQ(C.HTTP.GetText("http://localhost:8080/a?b"), "via proxy");
    EXPECT_EQ(C.Handler.Targets[0], "127.0.0.1:3128");
    EXPECT_EQ(C.Handler.Sent[0], DefaultGet("http://localhost:8080/a?b", "localhost:8080"));
    EXPECT_EQ(C.HTTP.URL().Host, "localhost");
}

TEST(HTTPProxy, TunnelAsksForCredentialsAndThenStartsTLS)
{
    TMemoryClient<TMemoryTLSHandler> C(
        { Silent("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                 "Content-Length: 0\r\n\r\n"
                 "HTTP/1.1 200 Connection established\r\n\r\n") });
    C.HTTP.ProxyParams().SetProxyServer("127.0.0.1");
    C.HTTP.ProxyParams().SetProxyPort(3128);
    C.HTTP.HTTPOptions.Include(hoInProcessAuth);
    C.HTTP.OnProxyAuthorization = [](TComponent*, TNetAuthentication* A, bool& Handled) {
        A->SetUsername("pu");
        A->SetPassword("pp");
        Handled = true;
    };
    // The link is switched to TLS once the tunnel is open; the in-memory link has no socket
    // for a TLS session, so the handshake of the switch fails, which shows when it was asked for.
    EXPECT_EQ(Raised<ENetOSSLConnectError>([&] { C.HTTP.GetText("https://localhost/x"); }),
        "Error connecting with SSL. Library error: Bad file descriptor");
    const std::string Connect
        = "CONNECT localhost:443 HTTP/1.1\r\nContent-Type: text/html\r\nPragma: no-cache\r\n"
          "Proxy-Connection: keep-alive\r\nHost: localhost:443\r\nAccept: text/html, */*\r\n"
          "User-Agent: Mozilla/3.0 (compatible; Vardex)\r\n";
    ASSERT_EQ(C.Handler.Sent.size(), 1u);
    EXPECT_EQ(C.Handler.Sent[0], Connect + "\r\n" + Connect + "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n");
}

TEST(HTTPProxy, TunnelRefusedRaisesWithTheProxyStatus)
{
    TMemoryClient<TMemoryTLSHandler> C(
        { "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", "HTTP/1.1 204 No Content\r\n\r\n" });
    C.HTTP.ProxyParams().SetProxyServer("127.0.0.1");
    C.HTTP.ProxyParams().SetProxyPort(3128);
    TRaised E = RaisedProtocolError([&] { C.HTTP.GetText("https://localhost/"); });
    EXPECT_EQ(E.Message, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(E.Body, "no");
    // A success other than 200 opened no tunnel either, and is not asked again for ever.
    E = RaisedProtocolError([&] { C.HTTP.GetText("https://localhost/"); });
    EXPECT_EQ(E.Message, "HTTP/1.1 204 No Content");
    EXPECT_EQ(C.Handler.Sent.size(), 2u);
}

TEST(HTTPProxy, OtherHandlerThanTLSRefusedForHttps)
{
    TMemoryClient<> C({ Ok("") });
    C.HTTP.ProxyParams().SetProxyServer("127.0.0.1");
    C.HTTP.ProxyParams().SetProxyPort(3128);
    EXPECT_EQ(Raised<ENetIOHandlerPropInvalid>([&] { C.HTTP.GetText("https://localhost/"); }),
        "IOHandler value is not valid");
}

// --- the connection: real loopback sockets ---

namespace {

// Reads one request head (up to the empty line) from AFd; empty when the peer closed first.
std::string ReadRequest(TScriptedServer& AServer, int AFd)
{
    std::string Text;
    char C;
    while (Text.find("\r\n\r\n") == std::string::npos) {
        if (!AServer.WaitReadable(AFd, 5000))
            return Text;
        ssize_t N = recv(AFd, &C, 1, 0);
        if (N <= 0)
            return Text;
        Text += C;
    }
    return Text;
}

struct TLoopbackClient {
    TLoopbackClient() { HTTP.ReadTimeout = 10000; }
    TNetHTTP HTTP;
};

} // namespace

TEST(HTTPLoopback, ErrorBodyThatNeverEndsFailsAfterTwoSeconds)
{
    TScriptedServer Server([](TScriptedServer& S, int Fd, int) {
        ReadRequest(S, Fd);
        S.SendAll(Fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\npartial");
        S.WaitForPeerClose(Fd, 8000);
    });
    TLoopbackClient C;
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Raised<ENetReadTimeout>(
                  [&] { C.HTTP.GetText("http://127.0.0.1:" + std::to_string(Server.Port()) + "/"); }),
        "Read Timeout");
    double Elapsed = MillisecondsSince(Start);
    EXPECT_GE(Elapsed, 1900);
    EXPECT_LT(Elapsed, 5000);
    EXPECT_EQ(C.HTTP.ReadTimeout, 10000);
    EXPECT_EQ(C.HTTP.Response().BodyStream, nullptr);
}

TEST(HTTPLoopback, KeptConnectionIsReusedAndClosedOnRequest)
{
    std::vector<std::string> Requests;
    auto Server = std::make_unique<TScriptedServer>(
        [&](TScriptedServer& S, int Fd, int Index) {
            if (Index == 0) {
                Requests.push_back(ReadRequest(S, Fd));
                S.SendAll(Fd, Ok("one"));
                Requests.push_back(ReadRequest(S, Fd));
                S.SendAll(Fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\ntwo");
                S.WaitForPeerClose(Fd);
            } else {
                Requests.push_back("second connection: " + ReadRequest(S, Fd));
                S.SendAll(Fd, Ok("three"));
                S.WaitForPeerClose(Fd);
            }
        },
        2);
    const int Port = Server->Port();
    TLoopbackClient C;
    const std::string URL = "http://127.0.0.1:" + std::to_string(Port) + "/";
    EXPECT_EQ(C.HTTP.GetText(URL), "one");
    EXPECT_TRUE(C.HTTP.IsConnected());
    EXPECT_EQ(C.HTTP.GetText(URL + "b"), "two");
    EXPECT_FALSE(C.HTTP.IsConnected());
    EXPECT_EQ(C.HTTP.GetText(URL + "c"), "three");
    C.HTTP.Hangup();
    Server.reset();
    ASSERT_EQ(Requests.size(), 3u);
    const std::string Host = "127.0.0.1:" + std::to_string(Port);
    EXPECT_EQ(Requests[0], DefaultGet("/", Host));
    EXPECT_EQ(Requests[1], DefaultGet("/b", Host));
    EXPECT_EQ(Requests[2], "second connection: " + DefaultGet("/c", Host));
}

TEST(HTTPLoopback, ServerThatHangsUpBetweenRequestsIsNoticedBeforeSending)
{
    TScriptedServer Server(
        [](TScriptedServer& S, int Fd, int Index) {
            ReadRequest(S, Fd);
            S.SendAll(Fd, Ok(Index == 0 ? "first" : "again"));
            if (Index == 1)
                S.WaitForPeerClose(Fd);
        },
        2);
    TLoopbackClient C;
    const std::string URL = "http://localhost:" + std::to_string(Server.Port()) + "/";
    EXPECT_EQ(C.HTTP.GetText(URL), "first");
    // Let the server's close arrive.
    ASSERT_TRUE(C.HTTP.IOHandler()->CanRead(5000));
    EXPECT_EQ(C.HTTP.GetText(URL), "again");
}

TEST(HTTPLoopback, BodyUntilCloseAndChunksOverASocket)
{
    const std::string Big(300000, 'b');
    TScriptedServer Server(
        [&](TScriptedServer& S, int Fd, int Index) {
            ReadRequest(S, Fd);
            if (Index == 0) {
                S.SendAll(Fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
                S.SendAll(Fd, Big);
            } else {
                S.SendAll(Fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                for (int I = 0; I < 3; ++I) {
                    S.Pause(20);
                    S.SendAll(Fd, "186A0\r\n" + Big.substr(0, 100000) + "\r\n");
                }
                S.SendAll(Fd, "0\r\n\r\n");
                S.WaitForPeerClose(Fd);
            }
        },
        2);
    TLoopbackClient C;
    const std::string URL = "http://127.0.0.1:" + std::to_string(Server.Port()) + "/";
    EXPECT_EQ(C.HTTP.GetText(URL), Big);
    EXPECT_FALSE(C.HTTP.IsConnected());
    TNullStream Sink;
    C.HTTP.GetToStream(URL, Sink);
    EXPECT_EQ(Sink.BytesWritten(), 300000);
    EXPECT_TRUE(C.HTTP.IsConnected());
}

TEST(HTTPLoopback, RefusedConnectionRaisesTheConnectError)
{
    TLoopbackClient C;
    EXPECT_THROW(C.HTTP.GetText("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"), ENetException);
    EXPECT_FALSE(C.HTTP.IsConnected());
}

TEST(HTTPLoopback, PlainProxyGetsTheAbsoluteURL)
{
    std::string Seen;
    auto Proxy = std::make_unique<TScriptedServer>([&](TScriptedServer& S, int Fd, int) {
        Seen = ReadRequest(S, Fd);
        S.SendAll(Fd, "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 7\r\n\r\nproxied");
        S.WaitForPeerClose(Fd);
    });
    TLoopbackClient C;
    C.HTTP.ProxyParams().SetProxyServer("127.0.0.1");
    C.HTTP.ProxyParams().SetProxyPort(Proxy->Port());
    EXPECT_EQ(C.HTTP.GetText("http://localhost:1/page"), "proxied");
    EXPECT_FALSE(C.HTTP.IsConnected());
    Proxy.reset();
    EXPECT_EQ(Seen, DefaultGet("http://localhost:1/page", "localhost:1"));
}

// --- where secrets go ---

// Credentials from the URL or from BasicAuthentication follow a redirect within their origin
// only; each row's servers say what they received.
TEST(HTTPLoopback, CredentialsStayWithTheirOrigin)
{
    struct Row {
        const char* Name;
        const char* Location; // "{B}" stands for the second server's port
        bool BasicOnRequest; // credentials set on the request instead of in the URL
        const char* First; // Authorization line the first server gets on its first request
        const char* Second; // ... that the second request gets, wherever it goes
        bool SecondToB;
    };
    const char* UP = "Authorization: Basic dTpw\r\n"; // u:p
    const Row Rows[] = {
        { "same origin, relative", "/next", false, UP, UP, false },
        { "same origin, absolute", "http://127.0.0.1:{A}/next", false, UP, UP, false },
        { "other port", "http://127.0.0.1:{B}/next", false, UP, "", true },
        { "other host", "http://localhost:{B}/next", false, UP, "", true },
        { "other port, request credentials", "http://127.0.0.1:{B}/next", true, UP, "", true },
        { "other port with its own", "http://v:w@127.0.0.1:{B}/next", false, UP,
            "Authorization: Basic djp3\r\n", true },
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        std::vector<std::string> AHeads, BHeads;
        TScriptedServer B([&](TScriptedServer& S, int Fd, int) {
            BHeads.push_back(ReadRequest(S, Fd));
            S.SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        std::string Location;
        TScriptedServer A(
            [&](TScriptedServer& S, int Fd, int AIndex) {
                AHeads.push_back(ReadRequest(S, Fd));
                S.SendAll(Fd,
                    AIndex == 0 ? "HTTP/1.1 302 Found\r\nLocation: " + Location
                            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            },
            R.SecondToB ? 1 : 2);
        Location = R.Location;
        for (const auto& [Mark, Port] : { std::pair { "{A}", A.Port() }, std::pair { "{B}", B.Port() } })
            if (const size_t At = Location.find(Mark); At != std::string::npos)
                Location.replace(At, 3, std::to_string(Port));
        TLoopbackClient C;
        C.HTTP.HandleRedirects = true;
        std::string URL = "http://127.0.0.1:" + std::to_string(A.Port()) + "/first";
        // Sent at once, with the user and password of the URL or of the request.
        C.HTTP.Request().SetBasicAuthentication(true);
        if (R.BasicOnRequest) {
            C.HTTP.Request().SetUsername("u");
            C.HTTP.Request().SetPassword("p");
        } else {
            URL.insert(7, "u:p@");
        }
        C.HTTP.GetText(URL);
        C.HTTP.Hangup();
        A.Stop();
        B.Stop();
        ASSERT_GE(AHeads.size(), 1u);
        EXPECT_NE(AHeads[0].find(R.First), std::string::npos) << AHeads[0];
        const std::vector<std::string>& Seconds = R.SecondToB ? BHeads : AHeads;
        ASSERT_EQ(Seconds.size(), R.SecondToB ? 1u : 2u);
        const std::string& Second = Seconds.back();
        if (R.Second[0] != 0)
            EXPECT_NE(Second.find(R.Second), std::string::npos) << Second;
        else
            EXPECT_EQ(Second.find("Authorization"), std::string::npos) << Second;
    }
}

TEST(HTTPRedirect, NewHostNeverKeepsTheOldPort)
{
    TMemoryClient<> C({ Redirect("http://other/b"), Ok("x"), Redirect("https://third/c") });
    C.HTTP.HandleRedirects = true;
    EXPECT_EQ(C.HTTP.GetText("http://localhost:8080/a"), "x");
    ASSERT_EQ(C.Handler.Targets.size(), 2u);
    EXPECT_EQ(C.Handler.Targets[1], "other:80");
    EXPECT_EQ(C.Handler.Sent[1], DefaultGet("/b", "other"));
}

TEST(HTTPRequest, ControlCharactersAreRefusedBeforeAnythingIsSent)
{
    for (const char* URL : { "http://localhost/a\r\nX-Injected: 1", "http://localhost/a\nb",
             "http://localhost/\x1b[2J", "http://localhost/a\x7f" }) {
        TMemoryClient<> C({ Ok("x") });
        EXPECT_EQ(
            Raised<ENetURIException>([&] { C.HTTP.GetText(URL); }), "The URL contains a control character.");
        EXPECT_TRUE(C.Handler.Targets.empty());
    }
    // The same for a Location: the redirect is not followed.
    TMemoryClient<> C({ Silent(Redirect("/next\rX-Injected: 1") + Ok("x")) });
    C.HTTP.HandleRedirects = true;
    EXPECT_EQ(Raised<ENetURIException>([&] { C.HTTP.GetText("http://localhost/a"); }),
        "The URL contains a control character.");
    EXPECT_EQ(C.Handler.Sent[0], DefaultGet("/a", "localhost"));
}

// A password cut short by an unencoded delimiter would send the user name as the host.
TEST(HTTPRequest, UnencodedDelimiterInAPasswordIsRefusedBeforeAnythingIsSent)
{
    TMemoryClient<> C({ Ok("x") });
    EXPECT_EQ(Raised<ENetURIException>([&] { C.HTTP.GetText("http://admin:p#ss@localhost/"); }),
        "The URL's port is not a number: a \"/\", \"?\" or \"#\" in a password must be written as %2F, %3F "
        "or "
        "%23.");
    EXPECT_TRUE(C.Handler.Targets.empty());
    EXPECT_EQ(C.HTTP.GetText("http://admin:p@ss@localhost/"), "x");
    EXPECT_EQ(C.Handler.Targets[0], "localhost:80");
}

TEST(HTTPRequest, TargetIsPercentEncodedAndTheFragmentStaysHome)
{
    struct Row {
        const char* URL;
        const char* Target;
    };
    const Row Rows[] = {
        { "http://localhost/a b/c\"d<e>f{g}h|i^j`k?q=1 2",
            "/a%20b/c%22d%3Ce%3Ef%7Bg%7Dh%7Ci%5Ej%60k?q=1%202" },
        { "http://localhost/caf\xc3\xa9", "/caf%C3%A9" },
        { "http://localhost/100%25/50%/x", "/100%25/50%25/x" },
        { "http://localhost/a;b=c,d!$&'()*+:@~-._/", "/a;b=c,d!$&'()*+:@~-._/" },
        { "http://localhost/a#sec/tion", "/a" },
        { "http://localhost#top", "/" },
        { "http://localhost?x=1#f", "/?x=1" },
    };
    for (const Row& R : Rows) {
        TMemoryClient<> C({ Ok("x") });
        C.HTTP.GetText(R.URL);
        EXPECT_EQ(C.Handler.Sent[0], DefaultGet(R.Target, "localhost")) << R.URL;
    }
}

TEST(HTTPCookies, SecureCookiesOnlyOverHttps)
{
    // A TLS handler carries a plain URL in the clear: its cookies must not be the secure ones.
    TMemoryClient<TMemoryTLSHandler> C({ Silent("HTTP/1.1 200 OK\r\nSet-Cookie: s=1; path=/; secure\r\n"
                                                "Set-Cookie: p=2; path=/\r\nContent-Length: 0\r\n\r\n"
        + Ok("b")) });
    C.HTTP.GetText("http://localhost/one");
    C.HTTP.GetText("http://localhost/two");
    EXPECT_EQ(C.Handler.Sent[0],
        DefaultGet("/one", "localhost") + DefaultGet("/two", "localhost", "Cookie: p=2\r\n"));
}

TEST(HTTPCookies, OneExchangeStoresABoundedNumber)
{
    std::string Answer = "HTTP/1.1 200 OK\r\n";
    for (int I = 0; I < 3 * HTTPExchangeCookieLimit; ++I)
        Answer += "Set-Cookie: c" + std::to_string(I) + "=v; path=/\r\n";
    Answer += "Content-Length: 0\r\n\r\n";
    TMemoryClient<> C({ Answer });
    C.HTTP.GetText("http://localhost/");
    ASSERT_NE(C.HTTP.CookieManager(), nullptr);
    EXPECT_EQ(
        C.HTTP.CookieManager()->CookieCollection().Count(), static_cast<size_t>(HTTPExchangeCookieLimit));
}

TEST(HTTPResponse, InterimAnswersAreSkippedWithoutTheirCookies)
{
    TMemoryClient<> C({ "HTTP/1.1 100 Continue\r\nSet-Cookie: early=1; path=/\r\n\r\n"
                        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
        + Ok("done") });
    EXPECT_EQ(C.HTTP.GetText("http://localhost/"), "done");
    ASSERT_NE(C.HTTP.CookieManager(), nullptr);
    EXPECT_EQ(C.HTTP.CookieManager()->CookieCollection().Count(), 0u);
}
