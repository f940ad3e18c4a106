// QMIDeviceCtl: the IMEI through libqmi-glib. Every call is asynchronous on a private
// GMainContext made the thread-default one for the query, so the caller's thread runs it
// and no other context is touched. Two time budgets bound it: one for the work (create,
// open, allocate a DMS client, Get IDs) and one for the clean-up (release the client,
// close); at the end of a budget the pending call is cancelled, and shortly after that it is
// abandoned if it has still not reported.
#include <libqmi-glib.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/logger.h"
#include "common/modem.h"

namespace {

constexpr gint64 kWorkBudgetUs = 7 * G_USEC_PER_SEC;
constexpr gint64 kCleanupBudgetUs = 2 * G_USEC_PER_SEC;
constexpr gint64 kGraceUs = G_USEC_PER_SEC / 2;  // after a cancel, before giving up
constexpr guint kWakeMs = 100;                   // the wait loop looks at the clock this often

// Through qmi-proxy, which shares the port with ModemManager; QMI or MBIM by the driver.
constexpr auto kOpenFlags =
    static_cast<QmiDeviceOpenFlags>(QMI_DEVICE_OPEN_FLAGS_PROXY | QMI_DEVICE_OPEN_FLAGS_AUTO);

// The outcome of one asynchronous call. On the heap: when the wait gives up, the callback
// (if it ever runs) frees it.
struct Pending {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
};

void onReady(GObject*, GAsyncResult* res, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->abandoned) {
        delete pending;
        return;
    }
    pending->result = G_ASYNC_RESULT(g_object_ref(res));
}

template <typename T>
using ObjectPtr = std::unique_ptr<T, void (*)(gpointer)>;

template <typename T>
ObjectPtr<T> own(T* object) {
    return ObjectPtr<T>(object, g_object_unref);
}

// The private context, the thread-default one while this object lives.
class Loop {
public:
    Loop() : context_(g_main_context_new()), wake_(g_timeout_source_new(kWakeMs)) {
        g_main_context_push_thread_default(context_);
        g_source_set_callback(
            wake_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(wake_, context_);
    }
    ~Loop() {
        if (cancellable_ != nullptr) g_object_unref(cancellable_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_source_destroy(wake_);
        g_source_unref(wake_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Starts a budget: the calls made from now on are cancelled when it runs out.
    void beginBudget(gint64 budgetUs) {
        if (cancellable_ != nullptr) g_object_unref(cancellable_);
        cancellable_ = g_cancellable_new();
        deadline_ = g_get_monotonic_time() + budgetUs;
    }
    GCancellable* cancellable() const { return cancellable_; }
    // What is left of the budget in whole seconds, rounded up, at least 1 (libqmi's unit).
    guint timeoutSeconds() const {
        const gint64 left = deadline_ - g_get_monotonic_time();
        return left <= G_USEC_PER_SEC
                   ? 1
                   : static_cast<guint>((left + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
    }

    // Runs `start(callback, data)` and the context until the call reports: its result (the
    // caller unrefs it), or nullptr when the budget and the grace after it ran out.
    template <typename Start>
    GAsyncResult* call(Start&& start) {
        auto* pending = new Pending;
        start(onReady, pending);
        while (pending->result == nullptr) {
            const gint64 now = g_get_monotonic_time();
            if (now >= deadline_) g_cancellable_cancel(cancellable_);
            if (now >= deadline_ + kGraceUs) {
                pending->abandoned = true;
                return nullptr;
            }
            g_main_context_iteration(context_, TRUE);
        }
        GAsyncResult* result = pending->result;
        delete pending;
        return result;
    }

private:
    GMainContext* context_;
    GSource* wake_;
    GCancellable* cancellable_ = nullptr;
    gint64 deadline_ = 0;
};

// One IMEI query: device, DMS client, Get IDs, and the clean-up of what was made.
class ImeiQuery {
public:
    // The IMEI text, or nothing with the reason in error().
    std::optional<std::string> run(const std::string& path) {
        loop_.beginBudget(kWorkBudgetUs);
        std::optional<std::string> imei;
        if (openDevice(path) && allocateClient()) imei = getIds();
        loop_.beginBudget(kCleanupBudgetUs);
        releaseClient();
        closeDevice();
        return imei;
    }
    const std::string& error() const { return error_; }

private:
    bool openDevice(const std::string& path) {
        ObjectPtr<GFile> file = own(g_file_new_for_path(path.c_str()));
        GAsyncResult* res = loop_.call([&](GAsyncReadyCallback cb, gpointer data) {
            qmi_device_new(file.get(), loop_.cancellable(), cb, data);
        });
        if (res == nullptr) return fail("creating the QMI device", nullptr);
        GError* err = nullptr;
        device_.reset(qmi_device_new_finish(res, &err));
        g_object_unref(res);
        if (!device_) return fail("creating the QMI device", err);
        res = loop_.call([&](GAsyncReadyCallback cb, gpointer data) {
            qmi_device_open(device_.get(), kOpenFlags, loop_.timeoutSeconds(), loop_.cancellable(),
                            cb, data);
        });
        if (res == nullptr) return fail("opening the QMI device", nullptr);
        const bool opened = qmi_device_open_finish(device_.get(), res, &err) != FALSE;
        g_object_unref(res);
        return opened || fail("opening the QMI device", err);
    }

    bool allocateClient() {
        GAsyncResult* res = loop_.call([&](GAsyncReadyCallback cb, gpointer data) {
            qmi_device_allocate_client(device_.get(), QMI_SERVICE_DMS, QMI_CID_NONE,
                                       loop_.timeoutSeconds(), loop_.cancellable(), cb, data);
        });
        if (res == nullptr) return fail("allocating a DMS client", nullptr);
        GError* err = nullptr;
        client_.reset(qmi_device_allocate_client_finish(device_.get(), res, &err));
        g_object_unref(res);
        return client_ != nullptr || fail("allocating a DMS client", err);
    }

    std::optional<std::string> getIds() {
        QmiClientDms* dms = QMI_CLIENT_DMS(client_.get());
        GAsyncResult* res = loop_.call([&](GAsyncReadyCallback cb, gpointer data) {
            qmi_client_dms_get_ids(dms, nullptr, loop_.timeoutSeconds(), loop_.cancellable(), cb,
                                   data);
        });
        if (res == nullptr) return failText("DMS Get IDs", nullptr);
        GError* err = nullptr;
        QmiMessageDmsGetIdsOutput* output = qmi_client_dms_get_ids_finish(dms, res, &err);
        g_object_unref(res);
        if (output == nullptr) return failText("DMS Get IDs", err);
        const gchar* imei = nullptr;
        std::optional<std::string> text;
        if (qmi_message_dms_get_ids_output_get_result(output, &err) == FALSE) {
            failText("DMS Get IDs", err);
        } else if (qmi_message_dms_get_ids_output_get_imei(output, &imei, &err) == FALSE) {
            failText("reading the IMEI of the DMS Get IDs answer", err);
        } else {
            text = imei != nullptr ? imei : "";
        }
        qmi_message_dms_get_ids_output_unref(output);
        return text;
    }

    // Clean-up failures are not the query's failure: the modem forgets the client anyway
    // when the port closes.
    void releaseClient() {
        if (!client_) return;
        GAsyncResult* res = loop_.call([&](GAsyncReadyCallback cb, gpointer data) {
            qmi_device_release_client(device_.get(), client_.get(),
                                      QMI_DEVICE_RELEASE_CLIENT_FLAGS_RELEASE_CID,
                                      loop_.timeoutSeconds(), loop_.cancellable(), cb, data);
        });
        if (res != nullptr) {
            qmi_device_release_client_finish(device_.get(), res, nullptr);
            g_object_unref(res);
        }
        client_.reset();
    }

    void closeDevice() {
        if (!device_) return;
        GAsyncResult* res = loop_.call([&](GAsyncReadyCallback cb, gpointer data) {
            qmi_device_close_async(device_.get(), loop_.timeoutSeconds(), loop_.cancellable(), cb,
                                   data);
        });
        if (res != nullptr) {
            qmi_device_close_finish(device_.get(), res, nullptr);
            g_object_unref(res);
        }
        device_.reset();
    }

    // Records why `step` failed (nullptr: it did not report in time); frees `err`.
    bool fail(const char* step, GError* err) {
        if (err == nullptr || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            error_ = std::string(step) + ": timed out";
        } else {
            error_ = std::string(step) + ": " + err->message;
        }
        if (err != nullptr) g_error_free(err);
        return false;
    }
    std::optional<std::string> failText(const char* step, GError* err) {
        fail(step, err);
        return std::nullopt;
    }

    Loop loop_;  // first in, last out: the objects below go while the context still exists
    ObjectPtr<QmiDevice> device_ = own<QmiDevice>(nullptr);
    ObjectPtr<QmiClient> client_ = own<QmiClient>(nullptr);
    std::string error_;
};

}  // namespace

QMIDeviceCtl::QMIDeviceCtl(const std::string& device) {
    std::string reason;
    try {
        ImeiQuery query;
        const std::optional<std::string> text = query.run(device);
        if (!text) {
            reason = query.error();
        } else if (const std::optional<uint64_t> value = parseImei(*text)) {
            imei = *value;
            return;
        } else {
            reason = "the modem's IMEI '" + *text + "' is not decimal";
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    yovapp::Logger::log(yovapp::level::error, "QMIDeviceCtl: no IMEI from '%s' (%s); IMEI 0",
                        device.c_str(), reason.c_str());
}
