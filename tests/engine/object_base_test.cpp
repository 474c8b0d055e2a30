#include <gtest/gtest.h>

#include "EventRecorder.h"
#include "control/EventProxy.h"
#include "control/MyIUnknown.h"
#include "objects/Collections.h"

namespace {

class Reporting : public IMyIUnknown {
public:
    void ReportError(const char* text, LONG code) override {
        reported = text;
        reportedCode = code;
    }
    std::string reported;
    LONG reportedCode = -1;
};

TEST(ObjectBaseTest, CountsStartAtZeroAndReleaseNeverDestroys) {
    auto* object = new Reporting();
    EXPECT_EQ(object->RefCount(), 0);
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(object->Release(), 0);
    object->SetErrMsg(S_OK, "still alive");  // the object is still there until its holder destroys it
    EXPECT_STREQ(object->GetErrMsg(), "still alive");
    object->Destroy();
}

TEST(ObjectBaseTest, PrivateInterfaceCarriesAnErrorText) {
    Reporting object;
    char text[] = "stream failed";
    EXPECT_EQ(object.QueryInterface(IID_VesmorPrivate, reinterpret_cast<void**>(text)), S_OK);
    EXPECT_STREQ(object.GetErrMsg(), "stream failed");
    EXPECT_EQ(object.reported, "stream failed");
    EXPECT_EQ(object.reportedCode, 0);

    IID other = IID_VesmorPrivate;
    other.Data1 ^= 1;
    void* out = &object;
    EXPECT_EQ(object.QueryInterface(other, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
}

TEST(ObjectBaseTest, SetErrMsgReturnsItsResult) {
    Reporting object;
    EXPECT_EQ(object.SetErrMsg(E_INVALIDARG, "bad argument"), E_INVALIDARG);
    EXPECT_STREQ(object.GetErrMsg(), "bad argument");
}

class Proxy : public CProxy_IVesmorEvents {};

TEST(EventProxyTest, PayloadsFollowTheTable) {
    auto& rec = EventRecorder::Instance();
    rec.Clear();
    Proxy proxy;
    proxy.SetCallBack(&EventRecorder::Callback);

    auto* call = reinterpret_cast<CCall*>(0x1000);
    proxy.Fire_OnDisConnected(call, -1);
    proxy.Fire_OnLineReply(17, static_cast<LONG>(0x80000048));
    auto events = rec.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].number, EVT_OnDisConnected);
    EXPECT_EQ(events[0].object, call);
    EXPECT_EQ(static_cast<int64_t>(events[0].a), -1);  // widened with its sign
    EXPECT_EQ(events[1].object, nullptr);
    EXPECT_EQ(events[1].a, 17u);
    EXPECT_EQ(events[1].b, static_cast<int64_t>(static_cast<LONG>(0x80000048)));
}

// The arrays an event points to live only during the callback.
std::vector<int32_t> g_ints;
std::vector<double> g_doubles;
void ArrayCallback(int32_t number, void*, uint64_t a, int64_t b) {
    if (number == EVT_OnDTMF) {
        auto* v = reinterpret_cast<const int32_t*>(a);
        g_ints.assign(v, v + 3);
    } else if (number == EVT_OnFrequencyDetected) {
        auto* f = reinterpret_cast<const double*>(a);
        auto* t = reinterpret_cast<const int32_t*>(b);
        g_doubles.assign(f, f + 2);
        g_ints.assign(t, t + 2);
    }
}

TEST(EventProxyTest, ArraysArePassedByAddress) {
    Proxy proxy;
    proxy.SetCallBack(&ArrayCallback);
    proxy.Fire_OnDTMF(nullptr, '5', 2, 1234);
    EXPECT_EQ(g_ints, (std::vector<int32_t>{'5', 2, 1234}));
    proxy.Fire_OnFrequencyDetected(nullptr, 1000.0, -1.0, 10, 200);
    EXPECT_EQ(g_doubles, (std::vector<double>{1000.0, -1.0}));
    EXPECT_EQ(g_ints, (std::vector<int32_t>{10, 200}));
}

TEST(EventProxyTest, TableCoversNumbersZeroTo51) {
    for (int32_t n = 0; n < 52; ++n) EXPECT_NE(DescribeEvent(n), nullptr) << n;
    EXPECT_EQ(DescribeEvent(52), nullptr);
    EXPECT_EQ(DescribeEvent(-1), nullptr);
    EXPECT_STREQ(DescribeEvent(EVT_OnEndCall)->name, "OnEndCall");
    EXPECT_STREQ(DescribeEvent(EVT_OnDataATCMDMode)->name, "OnDataATCMDMode");
}

struct Item : CTapiObject {};
struct ItemView : IMyIUnknown, CComCollection<Item> {};

TEST(CollectionTest, ViewsShowTheirArrayInPlaceAndDetachWhenItGoes) {
    struct Items : CTapiObjArray<Item> {};
    ItemView* view = new ItemView();
    Item* out = reinterpret_cast<Item*>(1);
    EXPECT_EQ(view->get_Item(0, &out), E_INVALIDARG);  // never attached
    {
        Items items;
        Item a, b;
        items.Append(&a);
        view->Attach(&items, COLLECTION_LINES);
        EXPECT_EQ(view->GetCount(), 1u);
        items.Append(&b);  // seen without re-creating the view
        EXPECT_EQ(view->GetCount(), 2u);
        EXPECT_EQ(view->get_Item(1, &out), S_OK);
        EXPECT_EQ(out, &b);
        EXPECT_EQ(view->get_Item(2, &out), E_INVALIDARG);
    }
    EXPECT_EQ(view->get_Item(0, &out), E_INVALIDARG);  // the array is gone
    EXPECT_EQ(view->GetCount(), 0u);
    view->Destroy();
}

TEST(CollectionTest, ValueListRemoveLeavesTheElementAlone) {
    struct Value : IMyIUnknown {};
    struct Values : CComCollection2<Value> {
        void Add(Value* v) { m_elements.push_back(v); }
    };
    Values list;
    EXPECT_EQ(list.Remove(0), E_INVALIDARG);
    Value a, b;
    a.AddRef();
    list.Add(&a);
    list.Add(&b);
    EXPECT_EQ(list.Remove(0), S_OK);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.GetAt(0), &b);
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_EQ(list.Remove(1), E_INVALIDARG);
}

}  // namespace
