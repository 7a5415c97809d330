# The layers of the library, lowest first. A layer holds the sources under src/ and the headers
# beside them whose path (without extension) is one of its PATHS or lies below one;
# the longest matching path wins, so a file can sit in a lower layer than its folder. A layer may
# include the headers of the layers it USES, of their USES, and its own; anything else fails the
# build (zelk_memory_layer_check), so an include cycle between layers cannot come in unnoticed.
set(ZELK_LAYERS core knowledge_stores knowledge_extractors clients knowledge_retrieval chat_history configuration
                knowledge_builders backends builder guardrails maintenance knowledge_orchestration
                maintenance_runtime manager)

# Vocabulary, records and helpers that know no client: what every other layer stands on.
set(ZELK_LAYER_core_PATHS enums schema version prompts llm knowledge config utils
                          backends/mem0/defaults)
set(ZELK_LAYER_core_USES "")
# The knowledge client on a graph data store.
set(ZELK_LAYER_knowledge_stores_PATHS knowledge/stores)
set(ZELK_LAYER_knowledge_stores_USES core)
# Text to graph: the extractor on the LM graph transformer, the contribution factory, the seed
# resolver.
set(ZELK_LAYER_knowledge_extractors_PATHS knowledge/extractors)
set(ZELK_LAYER_knowledge_extractors_USES core)
set(ZELK_LAYER_clients_PATHS clients)
set(ZELK_LAYER_clients_USES core)
# Memories and graph facts in one search.
set(ZELK_LAYER_knowledge_retrieval_PATHS knowledge/retrieval)
set(ZELK_LAYER_knowledge_retrieval_USES clients)
set(ZELK_LAYER_chat_history_PATHS chat_history_manager)
set(ZELK_LAYER_chat_history_USES core)
# The configuration model and its environment defaults.
set(ZELK_LAYER_configuration_PATHS builder/memory_manager builder/default_resolver)
set(ZELK_LAYER_configuration_USES clients)
# The default knowledge components from the configuration and the environment.
set(ZELK_LAYER_knowledge_builders_PATHS knowledge/builders)
set(ZELK_LAYER_knowledge_builders_USES configuration knowledge_stores knowledge_extractors)
set(ZELK_LAYER_backends_PATHS backends)
set(ZELK_LAYER_backends_USES configuration)
# Building a memory client from a configuration through the backends.
set(ZELK_LAYER_builder_PATHS builder)
set(ZELK_LAYER_builder_USES backends)
set(ZELK_LAYER_guardrails_PATHS guardrails)
set(ZELK_LAYER_guardrails_USES backends)
set(ZELK_LAYER_maintenance_PATHS memory_maintenance dedupe)
# The clients: history retention runs over the engine of a memory client.
set(ZELK_LAYER_maintenance_USES clients)
# Memory operations with the knowledge graph kept in step; a maintenance mutation coordinator.
set(ZELK_LAYER_knowledge_orchestration_PATHS knowledge/orchestration)
set(ZELK_LAYER_knowledge_orchestration_USES clients maintenance knowledge_extractors knowledge_retrieval)
# What a scheduled maintenance run does end to end: its clients, the lease, the knowledge support
# and the durable retries, the job and the history pass, and the clean-up of everything it built.
set(ZELK_LAYER_maintenance_runtime_PATHS memory_maintenance/runtime)
set(ZELK_LAYER_maintenance_runtime_USES builder knowledge_builders knowledge_orchestration maintenance)
set(ZELK_LAYER_manager_PATHS memory_manager memory_manager_state utils/retrieval zelk_memory)
set(ZELK_LAYER_manager_USES builder guardrails chat_history maintenance knowledge_builders knowledge_orchestration
                            maintenance_runtime)

# zelk_layer_of(<path> <out>): the layer of a path below src/ or include/zelk_memory/, extension
# removed; empty when no layer holds it.
function(zelk_layer_of path out)
  set(best "")
  set(best_length -1)
  foreach(layer ${ZELK_LAYERS})
    foreach(prefix ${ZELK_LAYER_${layer}_PATHS})
      string(LENGTH "${prefix}" length)
      if((path STREQUAL prefix OR path MATCHES "^${prefix}/") AND length GREATER best_length)
        set(best ${layer})
        set(best_length ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# zelk_layer_allowed(<layer> <out>): the layer itself and every layer it uses, directly or not.
function(zelk_layer_allowed layer out)
  set(allowed ${layer})
  set(pending ${ZELK_LAYER_${layer}_USES})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST allowed)
      list(APPEND allowed ${next})
      list(APPEND pending ${ZELK_LAYER_${next}_USES})
    endif()
  endwhile()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# zelk_layer_key(<file> <out>): the path of a library file as zelk_layer_of expects it.
function(zelk_layer_key file out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${file}")
  string(REGEX REPLACE "^(src|include/zelk_memory)/" "" rel "${rel}")
  string(REGEX REPLACE "\\.[^./]+$" "" rel "${rel}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()
