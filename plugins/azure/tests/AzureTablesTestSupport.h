#pragma once
// What the cloud-table tests share: a transport in front of the emulator that
// can answer one chosen batch request with a refused operation (the emulator
// refuses nothing on its own; the status is the test's choice), and a unique
// table name per test.

#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/HttpTransport.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"

#include <atomic>
#include <memory>
#include <string>

namespace QorCloudTablesTest {

class BatchRefusingTransport : public QorAzureStorage::IHttpTransport {
 public:
  BatchRefusingTransport() : inner_(std::make_shared<QorAzureStorage::CurlHttpTransport>()) {}

  QorAzureStorage::HttpResponse Send(const QorAzureStorage::HttpRequest& request) override {
    const bool batch = request.Method == "POST" && request.Url.find("$batch") != std::string::npos;
    if (batch && ++batches == refuseBatch) {
      QorAzureStorage::HttpResponse refused;
      refused.Status = 202;
      refused.Headers.push_back({"content-type", "multipart/mixed; boundary=batchresponse_r"});
      refused.Body =
          "--batchresponse_r\r\nContent-Type: multipart/mixed; boundary=changesetresponse_r\r\n\r\n"
          "--changesetresponse_r\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n\r\n"
          "HTTP/1.1 " + std::to_string(refusedStatus.load()) +
          " Refused\r\nContent-ID: 1\r\nContent-Type: application/json;odata=minimalmetadata\r\n\r\n"
          "{\"odata.error\":{\"code\":\"InvalidInput\",\"message\":{\"lang\":\"en-US\",\"value\":\"0:refused\"}}}\r\n"
          "--changesetresponse_r--\r\n--batchresponse_r--\r\n";
      return refused;
    }
    ++requests;
    return inner_->Send(request);
  }

  // 1-based number of the batch request to refuse; 0: none.
  std::atomic<int> refuseBatch{0};
  // The status the refused operation answers with.
  std::atomic<int> refusedStatus{400};
  std::atomic<int> batches{0};
  std::atomic<int> requests{0};

 private:
  std::shared_ptr<QorAzureStorage::IHttpTransport> inner_;
};

inline std::string TableName() { return QorTest::UniqueStorageName("t"); }

}  // namespace QorCloudTablesTest
