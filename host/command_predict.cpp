/*
 * command_predict.cpp - `quindor predict CUBE --model MODEL [options]`: a
 * model written by classify --save-model applied to another scene, through
 * the same runner and stage plan as classify, with the model's fitted
 * values in place of fitting; with --dask, the same words to quindor.dask.
 */
#include "commands.h"
#include "workflow/chain_model.h"
#include "workflow/classify.h"

namespace quindor {

int command_predict(const PluginRegistry &registry, const Arguments &args) {
  const ClassifyOptions words = parse_predict_options(args);
  if (!words.dask.empty()) {
    Arguments forwarded = {"predict"};
    forwarded.insert(forwarded.end(), args.begin(), args.end());
    return run_on_dask(registry, forwarded);
  }
  const ChainModel model = load_chain_model(words.model);
  run_classification(registry, options_for_model(model, words));
  return 0;
}

}  // namespace quindor
