Feature: Write clauses over matched rows

  Scenario: CREATE after MATCH runs once per row and never sees its own nodes
    Given an empty graph
    And having executed:
      """
      CREATE (:A), (:A), (:A)
      """
    When executing query:
      """
      MATCH (n) CREATE (m:B)
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes  | 3 |
      | +labels | 1 |

  Scenario: CREATE of a relationship between matched nodes
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      MATCH (a:A)-[:T]->(b:B) CREATE (b)-[:BACK {w: a.id}]->(a)
      """
    Then the result should be empty
    And the side effects should be:
      | +relationships | 1 |
      | +properties    | 1 |

  Scenario: Temporal values come back from the store as they were written
    Given an empty graph
    And having executed:
      """
      CREATE (:E {d: date('2024-03-05'), t: localtime('09:30'), ds: [date('2024-01-01')]})
      """
    When executing query:
      """
      MATCH (n:E) WHERE n.d = date('2024-03-05') AND n.t = localtime('09:30') AND n.ds[0] = date('2024-01-01')
      SET n.ok = true
      """
    Then the result should be empty
    And the side effects should be:
      | +properties | 1 |

  Scenario: Each SET item sees the items before it
    Given an empty graph
    And having executed:
      """
      CREATE (:A {a: 1})
      """
    When executing query:
      """
      MATCH (n:A) SET n.a = 10, n.b = n.a + 1 SET n.c = n.b * 2
      """
    Then the result should be empty
    And the side effects should be:
      | +properties | 3 |
      | -properties | 1 |

  Scenario: SET of a whole map keeps exactly its non-null entries
    Given an empty graph
    And having executed:
      """
      CREATE (:A {a: 1, c: 3})
      """
    When executing query:
      """
      MATCH (n:A) SET n = {a: null, b: 2}
      """
    Then the result should be empty
    And the side effects should be:
      | +properties | 1 |
      | -properties | 2 |

  Scenario: SET += removes the null entries and keeps nested maps
    Given an empty graph
    And having executed:
      """
      CREATE (:A {a: 1, c: 3})
      """
    When executing query:
      """
      MATCH (n:A) SET n += {a: null, m: {k: 1}}
      """
    Then the result should be empty
    And the side effects should be:
      | +properties | 1 |
      | -properties | 1 |

  Scenario: SET of a map-valued property fails even on a row with nothing to set
    Given an empty graph
    And having executed:
      """
      CREATE (:A {a: 1})
      """
    When executing query:
      """
      MATCH (n:A) SET n.a = 2, n.m = {k: 1}
      """
    Then a TypeError should be raised at runtime: InvalidPropertyType
    And no side effects

  Scenario: A label on a relationship is left alone
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T]->()
      """
    When executing query:
      """
      MATCH ()-[r:T]->() SET r:L
      """
    Then the result should be empty
    And no side effects

  Scenario: REMOVE of a relationship property
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {w: 1, v: 2}]->()
      """
    When executing query:
      """
      MATCH ()-[r:T]->() REMOVE r.w
      """
    Then the result should be empty
    And the side effects should be:
      | -properties | 1 |

  Scenario: DELETE of a relationship and its two ends
    Given an empty graph
    And having executed:
      """
      CREATE (:A)-[:T]->(:B)
      """
    When executing query:
      """
      MATCH (a)-[r]->(b) DELETE r, a, b
      """
    Then the result should be empty
    And the side effects should be:
      | -nodes         | 2 |
      | -relationships | 1 |
      | -labels        | 2 |

  Scenario: DELETE of a node that still has a relationship fails and deletes nothing
    Given an empty graph
    And having executed:
      """
      CREATE (:A)-[:T]->(:B), (:C)
      """
    When executing query:
      """
      MATCH (n) DELETE n
      """
    Then a ConstraintValidationFailed should be raised at runtime: DeleteConnectedNode
    And no side effects

  Scenario: DETACH DELETE of a node with three relationships, a self-loop among them
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T]->(), (a)-[:T]->(a), ()-[:T]->(a)
      """
    When executing query:
      """
      MATCH (n:A) DETACH DELETE n
      """
    Then the result should be empty
    And the side effects should be:
      | -nodes         | 1 |
      | -relationships | 3 |
      | -labels        | 1 |

  Scenario: MERGE matches numbers across integers and floats, for relationships too
    Given an empty graph
    And having executed:
      """
      CREATE (:Person {age: 30.0})-[:KNOWS {since: 2020.0}]->(:Person {age: 40})
      """
    When executing query:
      """
      MERGE (a:Person {age: 30})-[r:KNOWS {since: 2020}]->(b:Person {age: 40.0})
      """
    Then the result should be empty
    And no side effects

  Scenario: MERGE with ON MATCH on every matching node
    Given an empty graph
    And having executed:
      """
      CREATE (:Person {name: 'A'}), (:Person {name: 'A'}), (:Person {name: 'B'})
      """
    When executing query:
      """
      MERGE (p:Person {name: 'A'}) ON MATCH SET p.seen = true ON CREATE SET p.created = true
      """
    Then the result should be empty
    And the side effects should be:
      | +properties | 2 |

  Scenario: MERGE refuses a literal null before anything is merged
    Given an empty graph
    When executing query:
      """
      MERGE (a:A) MERGE (n:Person {name: null})
      """
    Then a SemanticError should be raised at runtime: MergeReadOwnWrites
    And no side effects

  Scenario: MERGE with a literal null that no row reaches merges nothing
    Given an empty graph
    When executing query:
      """
      UNWIND [] AS x MERGE (m:C {k: null}) RETURN m
      """
    Then the result should be empty
    And no side effects
    When executing query:
      """
      MATCH (a:Nobody) MERGE (a)-[:T {k: null}]->(b:B) RETURN b
      """
    Then the result should be empty
    And no side effects

  Scenario: MERGE refuses a null from a parameter
    Given an empty graph
    And parameters are:
      | name | null |
    When executing query:
      """
      MERGE (n:Person {name: $name})
      """
    Then a SemanticError should be raised at runtime: MergeReadOwnWrites
    And no side effects

  Scenario: MERGE matches a temporal property again
    Given an empty graph
    When executing query:
      """
      MERGE (e:Event {on: date('2024-01-01'), at: duration('PT90M')})
      MERGE (f:Event {on: date('2024-01-01'), at: duration('PT1H30M')})
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +labels     | 1 |
      | +properties | 2 |

  Scenario: MERGE of an incoming pattern creates the relationship from the second node
    Given an empty graph
    And having executed:
      """
      CREATE (:A), (:B)
      """
    When executing query:
      """
      MERGE (a:A)<-[:R]-(b:B)
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes         | 2 |
      | +relationships | 1 |
    When executing query:
      """
      MATCH (b:B)-[:R]->(a:A) SET a.ok = true
      """
    Then the result should be empty
    And the side effects should be:
      | +properties | 1 |

  Scenario: MERGE of an undirected pattern matches either direction
    Given an empty graph
    And having executed:
      """
      CREATE (:A)<-[:R]-(:B)
      """
    When executing query:
      """
      MERGE (a:A)-[:R]-(b:B)
      """
    Then the result should be empty
    And no side effects

  Scenario: MERGE creates a missing end with the relationship
    Given an empty graph
    And having executed:
      """
      CREATE (:B {id: 2})
      """
    When executing query:
      """
      MERGE (a:A {id: 1})-[:R]->(b:B {id: 2})
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes         | 2 |
      | +relationships | 1 |
      | +labels        | 1 |
      | +properties    | 2 |

  Scenario: MERGE from a bound end creates the whole rest when no path fits
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1}), (:B {id: 2})
      """
    When executing query:
      """
      MATCH (a:A) MERGE (a)-[:T]->(b:B) RETURN b.id AS b
      """
    Then the result should be, in any order:
      | b    |
      | null |
    And the side effects should be:
      | +nodes         | 1 |
      | +relationships | 1 |

  Scenario: MERGE from a bound end matches every path that fits, and only those
    Given an empty graph
    And having executed:
      """
      CREATE (a:A), (:B {id: 1}), (a)-[:T]->(:B {id: 2}), (a)-[:T]->(:B {id: 3}), (a)-[:T]->(:C {id: 4})
      """
    When executing query:
      """
      MATCH (a:A) MERGE (a)-[:T]->(b:B) RETURN b.id AS b
      """
    Then the result should be, in any order:
      | b |
      | 2 |
      | 3 |
    And no side effects

  Scenario: MERGE towards a bound end walks from it
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(b:B), (:A {id: 2}), (:A {id: 3})-[:U]->(b)
      """
    When executing query:
      """
      MATCH (b:B) MERGE (a:A)-[:T]->(b) RETURN a.id AS a
      """
    Then the result should be, in any order:
      | a |
      | 1 |
    And no side effects

  Scenario Outline: MERGE refuses a name bound to null, as CREATE does
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      <query>
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType
    And no side effects

    Examples:
      | query                                                                                    |
      | OPTIONAL MATCH (n:Nobody) MATCH (a:A) MERGE (a)-[r:T]->(n)                              |
      | OPTIONAL MATCH (n:Nobody) MERGE (n)-[:U]->(m:Z {k: 1}) ON CREATE SET n.touched = true   |
      | OPTIONAL MATCH (n:Nobody) MATCH (b:B) MERGE (b)<-[:T]-(n)                              |
      | OPTIONAL MATCH (n:Nobody) MERGE (m:B)-[:T]->(n)                                          |
      | OPTIONAL MATCH (n:Nobody) WITH n MERGE (n)-[:T]-(n)                                      |
      | OPTIONAL MATCH (n:Nobody) CREATE (n)-[:T]->(:B)                                          |
