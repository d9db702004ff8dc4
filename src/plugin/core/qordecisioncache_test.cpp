#include "plugin/core/qordecisioncache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/plugin/qorwebtransanswerunmarshaller.h"
#include "msg/server/qorwebtransanswerwriter.h"
#include "qortestregion.h"
#include "qortesttransaction.h"

namespace {

typedef QORWebTransAnswerBase B;

int64_t g_now = 1000;
int64_t testClock()
{
    return g_now;
}

const char kID[] = "X-Dxqor-User";
const char kRun[] = "0123456789abcdef0123456789abcdef";
const char kOtherRun[] = "ffffffffffffffffffffffffffffffff";

struct Req {
    const char* vhost = "protected";
    const char* method = "GET";
    const char* uri = "/private/a";
    const char* query = nullptr;
    int security = 0;
    const char* authorization = "Basic YWxpY2U6d29uZGVybGFuZA==";
    const char* cookie = "DXQORSESSION=s1";
};

void prepare(QORTestTransaction& t, const Req& r)
{
    t.addServer(r.vhost);
    t.request().method = r.method;
    t.request().uri = r.uri;
    t.request().hasQuery = r.query != nullptr;
    t.request().query = r.query ? r.query : "";
    t.request().security = r.security;
    t.request().headers.add("Authorization", r.authorization);
    t.request().headers.add("Cookie", r.cookie);
    t.request().headers.add(kID, "mallory");
}

// The server's answer to r, applied as the core applies it: let through as
// alice, plus extra (a response header name, or "body" for a built page),
// with mark unless it is empty.
void ask(QORDecisionCache& cache, const Req& r, const std::string& mark,
         const char* extra = nullptr)
{
    QORTestTransaction t;
    prepare(t, r);
    QORTestRegion region(8192);
    QORWebTransAnswerWriter w(region.alloc);
    bool page = extra != nullptr && std::string(extra) == "body";
    EXPECT_EQ(w.begin(page ? qor_send_rsp_to_client : qor_continue), qor_s_ok);
    EXPECT_EQ(w.addString(B::qor_req_remove_header, QORStringRef(kID)), qor_s_ok);
    EXPECT_EQ(w.addNameValue(B::qor_req_set_header, QORStringRef(kID), QORStringRef("alice")),
              qor_s_ok);
    QORStatus st = qor_s_ok;
    if (page)
        st = w.addBuffer(B::qor_rsp_set_body, QORBuffer("page", -1));
    else if (extra != nullptr)
        st = w.addNameValue(B::qor_rsp_set_header, QORStringRef(extra), QORStringRef("x"));
    if (st == qor_s_ok && !mark.empty())
        st = w.addNameValue(B::qor_req_set_header, QORStringRef(QORDecisionMark::kHeaderName),
                            QORStringRef(mark.c_str()));
    EXPECT_EQ(st, qor_s_ok);
    QORDecisionCache::Pass pass(cache, t);
    pass.listen();
    QORWebTransAnswerUnmarshaller u;
    EXPECT_EQ(u.unmarshal(region.reader(), &t), qor_s_ok);
    (void)t.setResult(u.getRspCode());
    pass.answered();
    EXPECT_EQ(t.request().headers.find(QORStringRef(QORDecisionMark::kHeaderName)), -1)
        << "the mark reached the web server";
}

// Whether r is decided from the cache; a hit must replay the answer whole.
bool hits(QORDecisionCache& cache, const Req& r)
{
    QORTestTransaction t;
    prepare(t, r);
    QORDecisionCache::Pass pass(cache, t);
    if (!pass.hit())
        return false;
    EXPECT_EQ(t.getResult(), qor_continue);
    EXPECT_EQ(t.request().headers.count(kID), 1);
    EXPECT_STREQ(t.request().headers.get(kID), "alice");
    return true;
}

std::string mark(int lifetime, uint64_t generation, const char* run = kRun)
{
    return std::to_string(lifetime) + " " + run + ":" + std::to_string(generation);
}

// A cache reading a board the test writes as the server would.
struct Rig {
    explicit Rig(unsigned int maxEntries = QORDecisionCache::kMaxEntries)
        : cache(testClock, maxEntries)
    {
        server.openLocal(&layout);
        cache.board().openLocal(&layout);
        server.publish(kRun, 1);
    }
    QORDecisionBoardLayout layout = {};
    QORDecisionBoard server;
    QORDecisionCache cache;
};

} // namespace

TEST(QORDecisionCacheTest, KeptOnlyWhatMayBeReusedAndHitsOnlyTheSameRequest)
{
    const Req same;
    Req password, session, vhost, method, tls, query, post, dots;
    password.authorization = "Basic YWxpY2U6b3RoZXI=";
    session.cookie = "DXQORSESSION=s2";
    vhost.vhost = "other";
    method.method = "HEAD";
    tls.security = 1;
    query.query = "a=1";
    post.method = "POST";
    dots.uri = "/public/../private/a";
    struct Row {
        const char* why;
        std::string mark;
        const char* extra;
        Req asked;
        Req again;
        bool hit;
    } rows[] = {
        {"the same request", mark(5, 1), nullptr, same, same, true},
        {"no mark: the server does not allow it", "", nullptr, same, same, false},
        {"lifetime 0: not cacheable", mark(0, 1), nullptr, same, same, false},
        {"a damaged mark", std::string("5 ") + kRun, nullptr, same, same, false},
        {"an answer that sets a cookie", mark(5, 1), "Set-Cookie", same, same, false},
        {"an answer with a body", mark(5, 1), "body", same, same, false},
        {"another password of the same user", mark(5, 1), nullptr, same, password, false},
        {"another session cookie", mark(5, 1), nullptr, same, session, false},
        {"another virtual host", mark(5, 1), nullptr, same, vhost, false},
        {"another method", mark(5, 1), nullptr, same, method, false},
        {"over TLS", mark(5, 1), nullptr, same, tls, false},
        {"with a query", mark(5, 1), nullptr, same, query, false},
        {"a POST is never kept", mark(5, 1), nullptr, post, post, false},
        {"a path that needs normalising", mark(5, 1), nullptr, dots, dots, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Rig rig;
        rig.cache.configure(30);
        ask(rig.cache, row.asked, row.mark, row.extra);
        EXPECT_EQ(hits(rig.cache, row.again), row.hit);
    }
}

TEST(QORDecisionCacheTest, EntriesDieAtTheirLifetimeAndWithTheirGeneration)
{
    Rig rig;
    QORDecisionCache& cache = rig.cache;
    cache.configure(10);
    rig.server.publish(kRun, 7);
    g_now = 1000;
    ask(cache, Req(), mark(5, 7));
    g_now = 1004;
    EXPECT_TRUE(hits(cache, Req())) << "within the mark's lifetime";
    g_now = 1005;
    EXPECT_FALSE(hits(cache, Req())) << "at the mark's lifetime";
    ask(cache, Req(), mark(60, 7));
    g_now = 1015;
    EXPECT_FALSE(hits(cache, Req())) << "the configured lifetime caps the mark's";

    ask(cache, Req(), mark(5, 7));
    Req other;
    other.uri = "/private/b";
    ask(cache, other, mark(0, 6));
    EXPECT_TRUE(hits(cache, Req())) << "an older generation changes nothing";
    rig.server.publish(kRun, 8);
    EXPECT_FALSE(hits(cache, Req())) << "a raise another process heard of";
    ask(cache, other, mark(0, 8));
    EXPECT_EQ(cache.entries(), 0u) << "a newer generation drops every entry";
    ask(cache, Req(), mark(5, 7));
    EXPECT_FALSE(hits(cache, Req())) << "an answer older than the generation is not kept";
    ask(cache, Req(), mark(5, 8));
    EXPECT_TRUE(hits(cache, Req()));
    rig.server.publish(kOtherRun, 1);
    ask(cache, other, mark(0, 1, kOtherRun));
    EXPECT_EQ(cache.entries(), 0u) << "another run of the server drops every entry";
    ask(cache, Req(), mark(5, 1, kOtherRun));
    EXPECT_TRUE(hits(cache, Req()));
    cache.configure(20);
    EXPECT_FALSE(hits(cache, Req())) << "a new configured lifetime drops every entry";
    cache.configure(0);
    ask(cache, Req(), mark(5, 1, kOtherRun));
    EXPECT_FALSE(hits(cache, Req())) << "off";
}

TEST(QORDecisionCacheTest, BoundedInEntries)
{
    Rig rig(2);
    QORDecisionCache& cache = rig.cache;
    cache.configure(10);
    g_now = 2000;
    const char* paths[] = {"/a", "/b", "/c"};
    Req r[3];
    for (int i = 0; i < 3; i++) {
        r[i].uri = paths[i];
        ask(cache, r[i], mark(5, 1));
        EXPECT_LE(cache.entries(), 2u);
    }
    EXPECT_TRUE(hits(cache, r[2])) << "the newest entry is kept";
}
