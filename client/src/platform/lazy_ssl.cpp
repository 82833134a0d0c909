// libssl's functions the TLS streams call, forwarded to the library opened
// on first use: the first TLS connection is made after the first frame,
// and the library would otherwise be mapped, relocated and searched by
// every symbol the GL driver binds while the window opens. libcrypto, which
// it builds on, stays linked: the instance name's digest needs it earlier.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <openssl/ssl.h>

namespace quorin {
namespace {

constexpr char kSsl[] = "libssl.so.3";
using Ssl = LazyLoader<kSsl>;

}  // namespace

Status open_ssl() { return Ssl::open(); }

}  // namespace quorin

using quorin::Ssl;

extern "C" {

// Without the library there are no methods, so no context, connection or
// certificate is ever made: the calls on one fail, freeing nothing does
// nothing.

const SSL_METHOD* TLS_method(void) { return QUORIN_LAZY_CALL(Ssl, TLS_method, nullptr); }
const SSL_METHOD* TLS_client_method(void) { return QUORIN_LAZY_CALL(Ssl, TLS_client_method, nullptr); }
const SSL_METHOD* TLS_server_method(void) { return QUORIN_LAZY_CALL(Ssl, TLS_server_method, nullptr); }

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) { return QUORIN_LAZY_CALL(Ssl, SSL_CTX_new, nullptr, method); }

void SSL_CTX_free(SSL_CTX* context) { QUORIN_LAZY_CALL(Ssl, SSL_CTX_free, quorin::NoValue{}, context); }

long SSL_CTX_ctrl(SSL_CTX* context, int command, long number, void* pointer) {
    return QUORIN_LAZY_CALL(Ssl, SSL_CTX_ctrl, 0L, context, command, number, pointer);
}

uint64_t SSL_CTX_set_options(SSL_CTX* context, uint64_t options) {
    return QUORIN_LAZY_CALL(Ssl, SSL_CTX_set_options, uint64_t{0}, context, options);
}

void SSL_CTX_set_verify(SSL_CTX* context, int mode, SSL_verify_cb callback) {
    QUORIN_LAZY_CALL(Ssl, SSL_CTX_set_verify, quorin::NoValue{}, context, mode, callback);
}

SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* context) {
    return QUORIN_LAZY_CALL(Ssl, SSL_CTX_get_verify_callback, nullptr, context);
}

int SSL_CTX_set_default_verify_paths(SSL_CTX* context) {
    return QUORIN_LAZY_CALL(Ssl, SSL_CTX_set_default_verify_paths, 0, context);
}

void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* context) {
    return QUORIN_LAZY_CALL(Ssl, SSL_CTX_get_default_passwd_cb_userdata, nullptr, context);
}

void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* context, void* data) {
    QUORIN_LAZY_CALL(Ssl, SSL_CTX_set_default_passwd_cb_userdata, quorin::NoValue{}, context, data);
}

void* SSL_CTX_get_ex_data(const SSL_CTX* context, int index) {
    return QUORIN_LAZY_CALL(Ssl, SSL_CTX_get_ex_data, nullptr, context, index);
}

int SSL_CTX_set_ex_data(SSL_CTX* context, int index, void* data) {
    return QUORIN_LAZY_CALL(Ssl, SSL_CTX_set_ex_data, 0, context, index, data);
}

SSL* SSL_new(SSL_CTX* context) { return QUORIN_LAZY_CALL(Ssl, SSL_new, nullptr, context); }

void SSL_free(SSL* ssl) { QUORIN_LAZY_CALL(Ssl, SSL_free, quorin::NoValue{}, ssl); }

long SSL_ctrl(SSL* ssl, int command, long number, void* pointer) {
    return QUORIN_LAZY_CALL(Ssl, SSL_ctrl, 0L, ssl, command, number, pointer);
}

void SSL_set_bio(SSL* ssl, BIO* read_bio, BIO* write_bio) {
    QUORIN_LAZY_CALL(Ssl, SSL_set_bio, quorin::NoValue{}, ssl, read_bio, write_bio);
}

void SSL_set_verify(SSL* ssl, int mode, SSL_verify_cb callback) {
    QUORIN_LAZY_CALL(Ssl, SSL_set_verify, quorin::NoValue{}, ssl, mode, callback);
}

int SSL_get_verify_mode(const SSL* ssl) { return QUORIN_LAZY_CALL(Ssl, SSL_get_verify_mode, 0, ssl); }

void* SSL_get_ex_data(const SSL* ssl, int index) {
    return QUORIN_LAZY_CALL(Ssl, SSL_get_ex_data, nullptr, ssl, index);
}

int SSL_set_ex_data(SSL* ssl, int index, void* data) {
    return QUORIN_LAZY_CALL(Ssl, SSL_set_ex_data, 0, ssl, index, data);
}

int SSL_get_ex_data_X509_STORE_CTX_idx(void) {
    return QUORIN_LAZY_CALL(Ssl, SSL_get_ex_data_X509_STORE_CTX_idx, -1);
}

int SSL_connect(SSL* ssl) { return QUORIN_LAZY_CALL(Ssl, SSL_connect, -1, ssl); }
int SSL_accept(SSL* ssl) { return QUORIN_LAZY_CALL(Ssl, SSL_accept, -1, ssl); }

int SSL_read(SSL* ssl, void* buffer, int size) { return QUORIN_LAZY_CALL(Ssl, SSL_read, -1, ssl, buffer, size); }

int SSL_write(SSL* ssl, const void* buffer, int size) {
    return QUORIN_LAZY_CALL(Ssl, SSL_write, -1, ssl, buffer, size);
}

int SSL_get_error(const SSL* ssl, int returned) {
    return QUORIN_LAZY_CALL(Ssl, SSL_get_error, SSL_ERROR_SSL, ssl, returned);
}

int SSL_get_shutdown(const SSL* ssl) { return QUORIN_LAZY_CALL(Ssl, SSL_get_shutdown, 0, ssl); }

X509* SSL_get1_peer_certificate(const SSL* ssl) {
    return QUORIN_LAZY_CALL(Ssl, SSL_get1_peer_certificate, nullptr, ssl);
}

}  // extern "C"
