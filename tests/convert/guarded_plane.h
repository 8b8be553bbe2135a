// A plane for converter tests: random bytes around and between the picture rows, so that a test
// can check that a converter wrote nothing outside the rows it was given. `pad` bytes follow
// each row (0 = packed), and the first row starts `misalign` bytes after a 64-byte boundary.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

class guarded_plane {
  public:
    guarded_plane(int row_bytes, int rows, int pad = 0, int misalign = 0, uint32_t seed = 1)
        : row_bytes_(std::max(row_bytes, 0)),
          rows_(std::max(rows, 0)),
          stride_(row_bytes_ + pad),
          lead_(64 + static_cast<size_t>(misalign)) {
        mem_.resize(lead_ + static_cast<size_t>(stride_) * static_cast<size_t>(rows_) + 64);
        std::mt19937 rng(seed);
        for (auto& b : mem_) b = static_cast<uint8_t>(rng());
        before_ = mem_;
    }
    uint8_t* data() { return mem_.data() + lead_; }
    const uint8_t* data() const { return mem_.data() + lead_; }
    uint16_t* words() { return reinterpret_cast<uint16_t*>(data()); }
    int stride() const { return stride_; }
    uint8_t* row(int r) { return data() + static_cast<size_t>(stride_) * static_cast<size_t>(r); }
    const uint8_t* row(int r) const { return data() + static_cast<size_t>(stride_) * static_cast<size_t>(r); }
    // Fills the rows (not the gaps) with `value`, or with random bytes when value < 0.
    void fill(int value, uint32_t seed = 7) {
        std::mt19937 rng(seed);
        for (int r = 0; r < rows_; ++r)
            for (int i = 0; i < row_bytes_; ++i) row(r)[i] = static_cast<uint8_t>(value < 0 ? rng() : value);
        before_ = mem_;
    }
    // Marks the current contents as the baseline for untouched().
    void snapshot() { before_ = mem_; }
    // True when every byte outside the first `written` bytes of each row is as before.
    ::testing::AssertionResult untouched_outside(int written) const {
        for (size_t i = 0; i < mem_.size(); ++i) {
            const bool in_rows = i >= lead_ && i < lead_ + static_cast<size_t>(stride_) * rows_;
            const size_t col = in_rows ? (i - lead_) % static_cast<size_t>(stride_) : 0;
            if (in_rows && col < static_cast<size_t>(written)) continue;
            if (mem_[i] != before_[i])
                return ::testing::AssertionFailure() << "byte " << static_cast<long>(i) - static_cast<long>(lead_)
                                                     << " outside the picture was written";
        }
        return ::testing::AssertionSuccess();
    }

  private:
    int row_bytes_, rows_, stride_;
    size_t lead_;
    std::vector<uint8_t> mem_, before_;
};
