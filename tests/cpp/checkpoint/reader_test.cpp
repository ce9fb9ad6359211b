// The checkpoint reader on crafted files: every hostile shape ends in one refusal in words, and
// what the reader keeps stays bounded by what the file holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/checkpoint/yolo_checkpoint.hpp"
#include "support/torch_files.hpp"

namespace qa = quorel::archive;
namespace qc = quorel::checkpoint;
namespace qt = quorel::testing;

namespace {

using Writer = std::function<void(qt::PickleWriter&)>;

// {"model": `cls` (a DetectionModel) whose submodules `mods` writes, with the members `more`
// writes, and whose description is the least that passes, "train_args": what `args` writes}.
std::string checkpoint_pickle(const Writer& mods, const Writer& args, const Writer& params = [](qt::PickleWriter&) {},
                              const Writer& more = [](qt::PickleWriter&) {},
                              const std::string& cls = "ultralytics.nn.tasks.DetectionModel") {
  qt::PickleWriter w;
  w.op('}').mark().str("model");
  w.module(cls, [&](qt::PickleWriter& s) {
    s.op('}').mark();
    s.str("_parameters").ordered_dict(params);
    s.str("_buffers").ordered_dict([](qt::PickleWriter&) {});
    s.str("_modules").ordered_dict(mods);
    s.str("yaml").op('}').mark().str("backbone").op(']').str("head").op(']').op('u');
    more(s);
    s.op('u');
  });
  w.str("train_args");
  args(w);
  w.op('u').stop();
  return w.b;
}

qc::YoloRecords read(const std::vector<std::uint8_t>& zip) {
  const auto r = qa::ZipReader::from_buffer(zip);
  return qc::read_yolo_records(r, [](const std::string&) { return true; });
}

std::string refusal(const std::vector<std::uint8_t>& zip) {
  try {
    read(zip);
  } catch (const quorel::Refusal& e) {
    return e.what();
  }
  return "";
}

const Writer kNoModules = [](qt::PickleWriter&) {};
const Writer kEmptyArgs = [](qt::PickleWriter& w) { w.op('}'); };

// `n` tuples, each holding the one before (t1 = (None,), t(k+1) = (t(k),)), all in one list: a
// walk that skips what it has seen meets every tuple at depth 2, yet the last nests n deep.
Writer tuple_chain(std::size_t n) {
  return [n](qt::PickleWriter& w) {
    w.op(']').mark().none();
    // TUPLE1 wraps the top; the memo hands it back, so the list keeps each tuple as well.
    for (std::size_t k = 0; k < n; ++k) w.op('\x85').put(static_cast<std::uint32_t>(k)).get(static_cast<std::uint32_t>(k));
    w.op('e');
  };
}

}  // namespace

TEST(CheckpointReader, AWellFormedCheckpointReads) {
  const std::string pkl = checkpoint_pickle(
      [](qt::PickleWriter& w) {
        w.str("0").module("torch.nn.modules.conv.Conv2d", [](qt::PickleWriter& s) {
          qt::module_state(s, [](qt::PickleWriter& p) { p.str("weight").tensor("0", 6); }, [](qt::PickleWriter&) {});
        });
      },
      [](qt::PickleWriter& w) { w.op('}').mark().str("imgsz").integer(640).str("names").op(')').op('u'); });
  const qc::YoloRecords rec = read(qt::checkpoint_zip(pkl, {6}));
  EXPECT_EQ(rec.model_class, "DetectionModel");
  ASSERT_EQ(rec.tensors.size(), 1u);
  EXPECT_EQ(rec.tensors[0].name, "0.weight");
  EXPECT_EQ(rec.tensors[0].size, std::vector<std::int64_t>{6});
  EXPECT_EQ(rec.pickle.at(rec.train_args).kind, qa::Kind::Dict);
}

// Plain data as torch.save writes it for training arguments, each shape refused in words.
TEST(CheckpointReader, TrainingArgumentsMustBePlainBoundedAndHashable) {
  struct Case {
    const char* name;
    Writer args;
    const char* says;  // "" when the file reads
  };
  const Case cases[] = {
      {"a chain of a million tuples", tuple_chain(1000000), "its training arguments nests deeper than 32 levels"},
      {"a chain of 31 tuples", tuple_chain(31), ""},
      {"a chain of 32 tuples", tuple_chain(32), "nests deeper than 32 levels"},
      {"a list holding itself", [](qt::PickleWriter& w) { w.op(']').put(0).get(0).op('a'); },
       "its training arguments nests deeper than 32 levels"},
      {"a list as a key", [](qt::PickleWriter& w) { w.op('}').op(']').integer(1).op('s'); },
       "its training arguments has a key that is a list"},
      {"a tuple holding a dict as a key",
       [](qt::PickleWriter& w) { w.op('}').integer(1).op('}').op('\x86').integer(1).op('s'); },
       "its training arguments has a key that is a tuple holding a dict"},
      {"a set holding a list",
       [](qt::PickleWriter& w) { w.op('}').str("s").op('\x8f').mark().op(']').op('\x90').op('s'); },
       "its training arguments has a set member that is a list"},
      {"a frozenset of tuples as a key",
       [](qt::PickleWriter& w) { w.op('}').mark().integer(1).op('\x85').op('\x91').integer(2).op('s'); }, ""},
      {"a global", [](qt::PickleWriter& w) { w.global("os", "system"); }, "it names os.system, which is not"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(qt::checkpoint_zip(checkpoint_pickle(kNoModules, c.args)));
    if (*c.says == 0) EXPECT_EQ(got, "") << c.name;
    else EXPECT_NE(got.find(c.says), std::string::npos) << c.name << ": " << got;
  }
}

// What Ultralytics' trainer leaves on a model it saves during training (its arguments as a
// namespace, its loss with the loss's own modules, a device, numpy scalars) reads beside the
// network and is never taken for part of it; other networks' classes are refused as such.
TEST(CheckpointReader, TrainingStateReadsAndOtherNetworksAreNamed) {
  // A namespace: REDUCE of the class on () and BUILD of `state`.
  auto ns = [](const Writer& state) {
    return [state](qt::PickleWriter& w) {
      w.global("ultralytics.utils", "IterableSimpleNamespace").op(')').op('R');
      state(w);
      w.op('b');
    };
  };
  const Writer args = ns([](qt::PickleWriter& w) { w.op('}').mark().str("imgsz").integer(32).str("task").str("detect").op('u'); });
  const Writer device = [](qt::PickleWriter& w) { w.global("torch", "device").str("cpu").op('\x85').op('R'); };
  const Writer no_state = [](qt::PickleWriter& s) { qt::module_state(s, [](qt::PickleWriter&) {}, [](qt::PickleWriter&) {}); };
  // The loss as a trained model carries it, and an optimizer learning rate as numpy writes it.
  const Writer criterion = [&](qt::PickleWriter& s) {
    s.str("criterion").global("ultralytics.utils.loss", "v8DetectionLoss").op(')').op('\x81');
    s.op('}').mark().str("bce").module("torch.nn.modules.loss.BCEWithLogitsLoss", no_state).str("hyp");
    args(s);
    s.str("device");
    device(s);
    s.str("assigner").module("ultralytics.utils.tal.TaskAlignedAssigner", no_state);
    s.str("bbox_loss").module("ultralytics.utils.loss.BboxLoss", no_state).op('u').op('b');
    s.str("lr").global("numpy._core.multiarray", "scalar").global("numpy", "dtype").str("f8").op('\x85').op('R');
    s.global("_codecs", "encode").str(std::string(8, '\0')).str("latin1").op('\x86').op('R').op('\x86').op('R');
  };
  const std::string detection = "ultralytics.nn.tasks.DetectionModel";
  const std::string rtdetr = "ultralytics.nn.tasks.RTDETRDetectionModel";
  const Writer aifi = [&](qt::PickleWriter& w) { w.str("0").module("ultralytics.nn.modules.transformer.AIFI", no_state); };
  struct Case {
    const char* name;
    std::string cls;
    Writer mods, more;
    bool any_network;  // every class under torch.nn and Ultralytics' networks is in the list
    const char* says;  // "" when the file reads
  } cases[] = {
      {"a model with its training arguments and loss", detection, kNoModules,
       [&](qt::PickleWriter& s) { s.str("args"); args(s); criterion(s); }, false, ""},
      {"a namespace built with arguments", detection, kNoModules,
       [](qt::PickleWriter& s) { s.str("args").global("ultralytics.utils", "IterableSimpleNamespace").integer(1).op('\x85').op('R'); },
       false, "it holds a namespace of training arguments saved in a form Ultralytics never writes"},
      {"a namespace holding a device", detection, kNoModules,
       [&](qt::PickleWriter& s) { s.str("args"); ns([&](qt::PickleWriter& w) { w.op('}').str("d"); device(w); w.op('s'); })(s); },
       false, "a namespace of training arguments holds something other than plain data"},
      {"a loss module among the network's", detection,
       [&](qt::PickleWriter& w) { w.str("0").module("torch.nn.modules.loss.BCEWithLogitsLoss", no_state); }, kNoModules, true,
       "it names torch.nn.modules.loss.BCEWithLogitsLoss, which is not part of a YOLO detection or segmentation "
       "network (only those are read)"},
      {"an RT-DETR model", rtdetr, aifi, kNoModules, false,
       "it names ultralytics.nn.tasks.RTDETRDetectionModel, which is not part of a YOLO detection or segmentation "
       "network (only those are read)"},
      {"an RT-DETR model, every class listed", rtdetr, aifi, kNoModules, true,
       "its model is ultralytics.nn.tasks.RTDETRDetectionModel, not a YOLO detection or segmentation network (only "
       "those are read)"},
  };
  for (const Case& c : cases) {
    const auto zip = qt::checkpoint_zip(checkpoint_pickle(c.mods, kEmptyArgs, [](qt::PickleWriter&) {}, c.more, c.cls));
    const auto r = qa::ZipReader::from_buffer(zip);
    std::string got;
    try {
      qc::read_yolo_records(r, [&](const std::string& name) { return c.any_network || name == detection; });
    } catch (const quorel::Refusal& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.says) << c.name;
  }
}

// Names in a checkpoint are short; a long one is refused before it is copied into every name
// built from it.
TEST(CheckpointReader, NamesHaveBoundedLength) {
  auto conv = [](const std::string& tensor_key) {
    return [tensor_key](qt::PickleWriter& w) {
      w.str("0").module("torch.nn.modules.conv.Conv2d", [&](qt::PickleWriter& s) {
        qt::module_state(s, [&](qt::PickleWriter& p) { p.str(tensor_key).tensor("0", 6); }, [](qt::PickleWriter&) {});
      });
    };
  };
  // Modules nested `levels` deep, each under a key of `key_len` bytes, the innermost holding a tensor.
  auto nested = [](int levels, std::size_t key_len) {
    return [=](qt::PickleWriter& w) {
      std::function<void(qt::PickleWriter&, int)> level = [&](qt::PickleWriter& x, int left) {
        x.str(std::string(key_len, 'm')).module("torch.nn.modules.container.Sequential", [&](qt::PickleWriter& s) {
          qt::module_state(
              s, [&](qt::PickleWriter& p) { if (left == 0) p.str("w").tensor("0", 6); },
              [&](qt::PickleWriter& m) { if (left > 0) level(m, left - 1); });
        });
      };
      level(w, levels - 1);
    };
  };
  struct Case {
    const char* name;
    Writer mods;
    const char* says;
  };
  const Case cases[] = {
      {"a 23 KB tensor key", conv(std::string(23000, 'k')),
       "a tensor name is 23000 bytes long, more than the 256 a checkpoint's names take"},
      {"a 256-byte tensor key", conv(std::string(256, 'k')), ""},
      {"a 4 KB path of 16 keys", nested(16, 250), "is longer than the 1024 bytes a checkpoint's names take"},
      {"a 1 KB path of 4 keys", nested(4, 250), ""},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(qt::checkpoint_zip(checkpoint_pickle(c.mods, kEmptyArgs), {6}));
    if (*c.says == 0) EXPECT_EQ(got, "") << c.name;
    else EXPECT_NE(got.find(c.says), std::string::npos) << c.name << ": " << got;
  }
}

// A global's names are Python names: anything else is refused with its bytes shown escaped (a
// NUL must not cut the message short).
TEST(CheckpointReader, MalformedGlobalNamesAreShownEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("torch.nn.modules\0x", 18), "it names a global with a malformed name 'torch.nn.modules\\x00x.Conv2d'"},
      {"torch.nn..modules", "it names a global with a malformed name 'torch.nn..modules.Conv2d'"},
      {std::string(300, 'a'), "it names a global with a malformed name 'aaaa"},
  };
  for (const auto& c : cases) {
    const std::string& module = c.first;  // named, not bound: clang 14 cannot capture a binding
    const std::string& says = c.second;
    const std::string pkl = checkpoint_pickle(
        [&](qt::PickleWriter& w) {
          w.str("0").global(module, "Conv2d").op(')').op('\x81');
          qt::module_state(w, [](qt::PickleWriter&) {}, [](qt::PickleWriter&) {});
          w.op('b');
        },
        kEmptyArgs);
    const std::string got = refusal(qt::checkpoint_zip(pkl));
    EXPECT_EQ(got.find('\0'), std::string::npos);
    EXPECT_EQ(got.rfind(says, 0), 0u) << got;
  }
}

// Many modules, one state: read once, and the tensors come out under every module's name.
TEST(CheckpointReader, ModulesSharingOneStateAreReadOnce) {
  const std::size_t n = 2000;
  const std::string pkl = checkpoint_pickle(
      [&](qt::PickleWriter& w) {
        for (std::size_t k = 0; k < n; ++k) {
          w.str(std::to_string(k)).global("torch.nn.modules.conv", "Conv2d").op(')').op('\x81');
          if (k == 0) {
            qt::module_state(w, [](qt::PickleWriter& p) { p.str("weight").tensor("0", 6); }, [](qt::PickleWriter&) {});
            w.put(1000000);
          } else {
            w.get(1000000);
          }
          w.op('b');
        }
      },
      kEmptyArgs);
  const qc::YoloRecords rec = read(qt::checkpoint_zip(pkl, {6}));
  ASSERT_EQ(rec.tensors.size(), n);
  EXPECT_EQ(rec.tensors[1999].name, "1999.weight");
  EXPECT_EQ(rec.storages.size(), 1u);
}

TEST(CheckpointReader, PickleSizeIsLimited) {
  // A pickle past the limit is refused from the archive's directory, before a byte of it is read.
  std::string big = checkpoint_pickle(kNoModules, kEmptyArgs);
  big.insert(2, qc::kMaxPickleBytes, 'N');  // None values, never reached
  EXPECT_EQ(refusal(qt::checkpoint_zip(big)),
            "its pickle is " + std::to_string(big.size()) + " bytes, more than the 16777216 (16 MiB) a checkpoint's "
            "pickle may hold");
}
