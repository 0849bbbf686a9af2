// A scripted stand-in for kvcsp-dialog: answers each request with the next
// line of the script named by KV_DIALOG_SCRIPT ("cancel" once the script is
// used up; message requests are answered "ok" without using a line) and
// records each request's kind line in <script>.log. The line "hang" answers
// nothing: like a prompt nobody answers, the helper waits until whoever
// asked has gone (its answer pipe without a reader), as kvcsp-dialog does,
// noting <script>.up when it begins to wait and <script>.gone at its end.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main() {
    const char* script = std::getenv("KV_DIALOG_SCRIPT");
    std::string request((std::istreambuf_iterator<char>(std::cin)),
                        std::istreambuf_iterator<char>());
    if (!script) {
        std::cout << "cancel\n";
        return 0;
    }
    std::istringstream lines(request);
    std::string line, kind;
    while (std::getline(lines, line))
        if (line.rfind("pin ", 0) == 0 || line.rfind("message ", 0) == 0 ||
            line.rfind("device ", 0) == 0 || line.rfind("app ", 0) == 0) {
            kind = line;
            break;
        }
    std::ofstream(std::string(script) + ".log", std::ios::app) << kind << "\n";
    if (kind.rfind("message ", 0) == 0) {
        std::cout << "ok\n";
        return 0;
    }
    std::vector<std::string> answers;
    std::ifstream in(script);
    while (std::getline(in, line)) answers.push_back(line);
    std::size_t pos = 0;
    std::ifstream(std::string(script) + ".pos") >> pos;
    std::ofstream(std::string(script) + ".pos") << pos + 1;
    const std::string answer = pos < answers.size() ? answers[pos] : std::string("cancel");
    if (answer == "hang") {
        std::ofstream(std::string(script) + ".up") << "up\n";
        pollfd p{1, 0, 0};
        ::poll(&p, 1, 120000);  // POLLERR once the asker has gone; capped
        std::ofstream(std::string(script) + ".gone")
            << ((p.revents & POLLERR) ? "gone" : "cap") << "\n";
        return 1;
    }
    std::cout << answer << "\n";
    return 0;
}
